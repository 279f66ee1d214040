#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace brindle::platform {

// What a caller may do differently about an error besides logging it. Most errors are only
// logged or shown, and are kGeneral.
enum class ErrorKind : std::uint8_t {
  kGeneral,
  kInvalidUrl,      // an HTTP request was refused before anything was sent
  kSendFailed,      // no reply head arrived: refused, TLS, too many redirects, the deadline
  kReadFailed,      // the reply head arrived but its body could not be read or decoded
  kBadEscape,       // a '%' that starts no URL escape; position is its byte offset
  kNoSuchTemplate,  // no template has the name asked for
  kUnsatisfiable,   // no byte range asked for overlaps the file
};

// The error value returned across module boundaries: it carries the message text that callers log
// or show, already complete with its context ("open /x/token: Permission denied"), and what the
// callers that act on it read.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneral;
  // Where in its input the error was found, where the kind or the module says so: the byte offset
  // of a bad escape, the line of a template (0 for the whole file).
  std::size_t position = 0;
};

// The text of an OS error code as UTF-8. On Windows, std::error_code::message() of the system
// category comes from the ANSI code page, so Windows codes are looked up through the wide API.
std::string ErrorCodeText(const std::error_code& code);

// Builds "<context>: <system message>" from an OS error code.
inline Error SystemError(const std::error_code& code, std::string context) {
  return Error{std::move(context) + ": " + ErrorCodeText(code)};
}

}  // namespace brindle::platform

template <>
struct fmt::formatter<brindle::platform::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const brindle::platform::Error& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
