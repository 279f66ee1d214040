#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::platform::web {

// A stretch of the reply's file.
struct FileSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One part of a file reply's body: literal text (multipart headers) or a stretch of the file.
struct BodyPiece {
  std::string text;
  std::optional<FileSpan> span;
};

// What the server sends for one request, before the wire form is made: either an in-memory body
// or, when file is set, pieces read from that file as they are written.
struct Reply {
  int status = 200;
  std::string body;
  std::filesystem::path file;
  std::vector<BodyPiece> pieces;
  bool close = false;  // the connection ends after this reply

  bool IsFile() const { return !file.empty(); }
  std::uint64_t ContentLength() const;
  // Replaces a header of the same name (in any case) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> FindHeader(std::string_view name) const;
  // Adds headers already in their wire form ("Name: value\r\n" each) that the reply does not
  // hold yet: the fixed headers of a hot answer, added in one step.
  void AddHeaderLines(std::string_view lines) { header_lines_.append(lines); }
  // The headers as they go on the wire, "Name: value\r\n" each, in the order they were first set.
  const std::string& HeaderLines() const { return header_lines_; }

 private:
  // Kept in their wire form: most replies carry one or two headers, which then cost one string.
  std::string header_lines_;
};

// Statuses that never carry a body, whatever the method.
bool StatusHasBody(int status);

std::string_view ReasonPhrase(int status);

// Appends the status line and headers of reply, followed by Content-Length (unless the status has
// no body), Date, a Connection header when the client's default is not what happens, and the blank
// line. HTTP/1.1 is the version answered to every client.
void AppendHead(std::string& out, const Reply& reply, std::string_view date, bool keep_alive,
                bool client_defaults_to_keep_alive);

}  // namespace brindle::platform::web
