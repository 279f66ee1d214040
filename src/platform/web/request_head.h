#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform::web {

// The parts of a request the site reads (method, target, version and header fields), copied into
// one buffer that a connection reuses, so that a request costs no allocation once the buffer has
// grown to the client's usual size.
class RequestHead {
 public:
  // Begins the next request, forgetting the fields of the one before.
  void Start(std::string_view method, std::string_view target, int version);
  void AddField(std::string_view name, std::string_view value);

  std::string_view Method() const { return std::string_view(text_).substr(0, method_size_); }
  std::string_view Target() const { return std::string_view(text_).substr(method_size_, target_size_); }
  bool IsHead() const { return Method() == "HEAD"; }
  int Version() const { return version_; }
  // The value of the first field of that name, in any case; empty when there is none.
  std::string_view Header(std::string_view name) const;

  // Drops buffers grown past limit bytes, so that thousands of idle connections stay cheap.
  void ReleaseIfLarger(std::size_t limit);

 private:
  struct Field {
    std::size_t at;  // where the name starts in text_; the value follows it
    std::size_t name_size;
    std::size_t value_size;
  };

  std::string text_;  // the method, the target, then each field's name and value, back to back
  std::size_t method_size_ = 0;
  std::size_t target_size_ = 0;
  std::vector<Field> fields_;
  int version_ = 11;
};

}  // namespace brindle::platform::web
