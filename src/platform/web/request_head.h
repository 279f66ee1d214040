#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform::web {

// The parts of a request the site reads (method, target, version and header fields). They are
// views into the bytes the parser was given, so a request that arrives in one read costs no copy;
// before those bytes may move (the connection reads again while the request is unfinished), Keep
// copies what the head holds into storage of its own. A part that does not lie in the bytes given
// to the parser (a folded field value, which the parser joins in a buffer of its own that is gone
// when the field has been handed over) is copied at once.
class RequestHead {
 public:
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  // The bytes the parser is about to read; parts outside them are copied.
  void SetSource(std::string_view bytes) { source_ = bytes; }
  // Begins the next request, forgetting the one before. Views into the source must stay valid
  // until the request is answered or Keep is called.
  void Start(std::string_view method, std::string_view target, int version);
  void AddField(std::string_view name, std::string_view value);

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }
  bool IsHead() const { return method_ == "HEAD"; }
  int Version() const { return version_; }
  // The value of the first field of that name, in any case; empty when there is none.
  std::string_view Header(std::string_view name) const;

  // Copies every part into the head's own storage: the bytes they were parsed from may change.
  void Keep();
  // Forgets the request and gives back what Keep took, so that a waiting connection stays small.
  void Clear();

 private:
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  static std::vector<Field>& SharedFields();
  // The part itself when it lies in the source, else a copy of it that lives as long as the request.
  std::string_view Hold(std::string_view part);

  std::string_view method_;
  std::string_view target_;
  int version_ = 11;
  // The fields of a request being parsed are listed in a vector its I/O thread shares with every
  // connection it serves, since a thread parses one request at a time; a kept request has its own.
  std::vector<Field>* fields_ = nullptr;
  std::vector<Field> kept_fields_;
  std::unique_ptr<char[]> kept_text_;
  std::string_view source_;
  std::forward_list<std::string> copies_;  // a list, so that a copy never moves
};

}  // namespace brindle::platform::web
