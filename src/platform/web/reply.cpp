#include "platform/web/reply.h"

#include <algorithm>
#include <charconv>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
namespace {

template <typename Number>
void AppendNumber(std::string& out, Number number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

std::uint64_t Reply::ContentLength() const {
  if (!IsFile()) return body.size();
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.span ? piece.span->length : piece.text.size();
  return total;
}

namespace {

// A header line of header_lines: where its value starts and its line ends ("\r\n" excluded).
struct HeaderLine {
  std::string_view name;
  std::size_t value_at;
  std::size_t end;
};

// The line of header_lines for name, in any case.
std::optional<HeaderLine> FindLine(std::string_view lines, std::string_view name) {
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find('\r', at);
    const std::size_t colon = at + name.size();
    if (colon < end && lines[colon] == ':' && text::EqualsIgnoringCase(lines.substr(at, name.size()), name)) {
      return HeaderLine{lines.substr(at, name.size()), colon + 2, end};
    }
    at = end + 2;
  }
  return std::nullopt;
}

}  // namespace

void Reply::SetHeader(std::string_view name, std::string_view value) {
  if (const auto line = FindLine(header_lines_, name)) {
    header_lines_.replace(line->value_at, line->end - line->value_at, value);
    return;
  }
  header_lines_.reserve(header_lines_.size() + name.size() + value.size() + 4);
  header_lines_.append(name).append(": ").append(value).append("\r\n");
}

std::optional<std::string_view> Reply::FindHeader(std::string_view name) const {
  const auto line = FindLine(header_lines_, name);
  if (!line) return std::nullopt;
  return std::string_view(header_lines_).substr(line->value_at, line->end - line->value_at);
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

void AppendHead(std::string& out, const Reply& reply, std::string_view date, bool keep_alive,
                bool client_defaults_to_keep_alive) {
  out.append("HTTP/1.1 ");
  AppendNumber(out, reply.status);
  out.append(" ").append(ReasonPhrase(reply.status)).append("\r\n");
  out.append(reply.HeaderLines());
  // The length line is made on the stack and goes in with the date's name in one append.
  char length_and_date[48];
  char* at = length_and_date;
  const auto put = [&at](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
  if (StatusHasBody(reply.status)) {
    put("Content-Length: ");
    at = std::to_chars(at, at + 20, reply.ContentLength()).ptr;
    put("\r\n");
  }
  put("Date: ");
  out.append(length_and_date, static_cast<std::size_t>(at - length_and_date)).append(date);
  if (keep_alive == client_defaults_to_keep_alive) {
    out.append("\r\n\r\n");
  } else {
    out.append(keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace brindle::platform::web
