#pragma once

#include <cstddef>
#include <string>

namespace brindle::platform::web {

// The buffer an I/O thread assembles an answer in before it offers it to the socket. It is used
// within one call only: what the socket does not take is copied out before the call returns. It
// keeps what the common answers need, and a larger one (the status page with a long log) gives its
// memory back once sent, so that an idle agent stays small.
class AnswerBuffer {
 public:
  static constexpr std::size_t kKeptCapacity = 2 * 1024;

  // The empty buffer, for the next answer.
  std::string& Begin() {
    text_.clear();
    return text_;
  }
  // The answer has been offered: gives back the memory beyond the kept capacity.
  void End();
  std::size_t Capacity() const { return text_.capacity(); }

 private:
  std::string text_;
};

// The calling thread's buffer.
AnswerBuffer& ThreadAnswerBuffer();

}  // namespace brindle::platform::web
