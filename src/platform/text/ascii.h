#pragma once

#include <string>
#include <string_view>

// Text routines on ASCII alone, the same in every locale: protocol names, header names, settings
// keys and such are ASCII, and a locale's rules (a Turkish dotless i, say) must not change them.
namespace brindle::platform::text {

// Blanks as the settings files and the C library's isspace count them, and as HTTP fields do.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
inline constexpr std::string_view kSpaceAndTab = " \t";
// Blanks as the templates' trim markers and HTTP reply lines count them: no vertical tab or form feed.
inline constexpr std::string_view kSpaceTabAndLineEnds = " \t\r\n";

constexpr bool IsWhiteSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }
constexpr bool IsSpaceTabOrLineEnd(char c) { return kSpaceTabAndLineEnds.find(c) != std::string_view::npos; }

constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Blanks as HTML and the JavaScript scanner of the templates count them: no vertical tab.
constexpr bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The characters a URL carries as they are (RFC 3986 "unreserved").
constexpr bool IsUrlUnreserved(char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// The text without the given blanks at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = kWhiteSpace);

}  // namespace brindle::platform::text
