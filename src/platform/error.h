#pragma once

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

namespace brindle::platform {

// The error value returned across module boundaries: it carries the message text that callers log
// or show, already complete with its context ("open /x/token: Permission denied").
struct Error {
  std::string message;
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
