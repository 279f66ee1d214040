#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace brindle::platform::web {

// The bytes a connection has received and not yet parsed. A small request fits in the buffer's
// own bytes, so an idle connection's pending read needs no memory of its own; a larger request
// grows a heap block while it is read, which the connection gives back once it is answered.
class ReadBuffer {
 public:
  static constexpr std::size_t kInlineSize = 256;
  static constexpr std::size_t kFirstHeapSize = 4 * 1024;
  static constexpr std::size_t kMaxSize = 64 * 1024;

  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Room for the next read, after the bytes held: the rest of the inline bytes, or a heap block
  // when they are nearly full. Empty when kMaxSize bytes are held already.
  std::span<char> Prepare();
  // The first received bytes of what Prepare offered now count as held.
  void Commit(std::size_t received) { end_ += received; }

  std::string_view Data() const { return {Storage() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  // Forgets the first used bytes.
  void Consume(std::size_t used);
  // Gives the heap block back when no byte is held, so that a waiting connection stays small.
  void ReleaseIfEmpty();
  std::size_t Capacity() const { return heap_ ? heap_capacity_ : kInlineSize; }

 private:
  // Reads smaller than this are not worth a system call while a larger block can be had.
  static constexpr std::size_t kMinRead = 128;

  char* Storage() { return heap_ ? heap_.get() : inline_; }
  const char* Storage() const { return heap_ ? heap_.get() : inline_; }

  std::unique_ptr<char[]> heap_;
  std::uint32_t heap_capacity_ = 0;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  char inline_[kInlineSize];
};

}  // namespace brindle::platform::web
