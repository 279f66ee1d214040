#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform::web {

// The parts of one request the site reads (method, target, version and header fields).
//
// Ownership: a head belongs to one request of one connection and is destroyed once that request's
// answer is handed over. Its parts are views into that connection's read buffer, or into copies
// the head makes itself, and nowhere else: the field list is the head's own, and a part the parser
// made outside the bytes it was given (a folded field value) is copied at once. Before the
// connection's read buffer may move (it reads again while the request is unfinished), Keep copies
// every part into the head's own storage.
class RequestHead {
 public:
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  // The bytes the parser is about to read; parts outside them are copied.
  void SetSource(std::string_view bytes) { source_ = bytes; }
  // The request line. Views into the source must stay valid until the head is destroyed or Keep
  // is called.
  void Start(std::string_view method, std::string_view target, int version);
  void AddField(std::string_view name, std::string_view value);

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  bool IsHead() const { return method_ == "HEAD"; }
  int Version() const { return version_; }
  // The value of the first field of that name, in any case; empty when there is none.
  std::string_view Header(std::string_view name) const;

  // Copies every part that lies in the source into the head's own storage and forgets the source:
  // those bytes may move.
  void Keep();

 private:
  // A field as pointers and lengths rather than views, so that the inline ones need no
  // initialising: a request fills only as many as it has.
  struct Field {
    const char* name;
    const char* value;
    std::uint32_t name_size;
    std::uint32_t value_size;

    std::string_view Name() const { return {name, name_size}; }
    std::string_view Value() const { return {value, value_size}; }
  };
  // Most requests carry fewer fields than this, which then cost no allocation of their own.
  static constexpr std::size_t kInlineFields = 12;

  // Whether the part is a view into the bytes the parser was given last.
  bool LiesInSource(std::string_view part) const;
  // The part itself when it lies in the source, else a copy of it that lives as long as the head.
  std::string_view Hold(std::string_view part);
  Field& FieldAt(std::size_t index) {
    return index < kInlineFields ? inline_fields_[index] : more_fields_[index - kInlineFields];
  }
  const Field& FieldAt(std::size_t index) const {
    return index < kInlineFields ? inline_fields_[index] : more_fields_[index - kInlineFields];
  }

  std::string_view method_;
  std::string_view target_;
  int version_ = 11;
  std::size_t field_count_ = 0;
  Field inline_fields_[kInlineFields];  // the first field_count_ are set
  std::vector<Field> more_fields_;
  std::string_view source_;
  std::forward_list<std::string> copies_;  // a list, so that a copy never moves
};

}  // namespace brindle::platform::web
