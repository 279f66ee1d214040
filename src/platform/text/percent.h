#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// URL escapes ("%XX"), written and read.
namespace brindle::platform::text {

// Appends every byte of text except the unreserved ones (letters, digits and "-._~") as "%XX"
// with upper-case digits, the way a value inside a URL is written.
void AppendPercentEncoded(std::string& out, std::string_view text);

// Appends text as a name or value of an HTML form body (application/x-www-form-urlencoded):
// unreserved bytes as they are, a blank as "+", every other byte as "%XX" with upper-case digits.
void AppendFormEncoded(std::string& out, std::string_view text);

// Appends the byte as "%XX" with upper-case digits.
void AppendPercentEscape(std::string& out, char byte);

// The byte that a URL escape "%XX" at the start of text stands for, or nothing when text does not
// start with one (too short, or not two hexadecimal digits).
std::optional<char> DecodePercentEscape(std::string_view text);

// The text with every "%XX" decoded and every other byte, "+" included, as it is. A '%' that starts
// no URL escape is an error of kind kBadEscape with that '%' as its position; the message leaves
// the text out, so that callers say in their own words what they refused.
std::expected<std::string, Error> PercentDecode(std::string_view text);

}  // namespace brindle::platform::text
