#include "platform/web/escape.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

namespace brindle::platform::web {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void AppendPercent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// Decodes one UTF-8 sequence at text[pos]; returns the code point and its length, or nothing for
// invalid bytes (overlong forms, surrogates and truncated sequences included).
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMinimum{0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair{code, length};
}

std::string EscapeHtmlWith(std::string_view text, bool unquoted) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += kReplacementUtf8; break;
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '`':
        if (unquoted) {
          out += fmt::format("&#{};", static_cast<int>(c));
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
  return out;
}

// ASCII bytes that stand for themselves inside a JS string literal in a script element.
constexpr std::array<bool, 128> kJsPlain = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x7F; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '/' && c != '<' && c != '>' && c != '&' && c != '\'' && c != '`' &&
               c != '$';
  }
  return plain;
}();

}  // namespace

std::string EscapeHtml(std::string_view text) { return EscapeHtmlWith(text, false); }

std::string EscapeHtmlUnquoted(std::string_view text) { return EscapeHtmlWith(text, true); }

bool UrlHasSafeScheme(std::string_view url) {
  // Browsers drop leading blanks and control characters and every tab or newline, so they do here.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string scheme;
  for (std::size_t i = start; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    if (c == '\t' || c == '\n' || c == '\r') continue;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

std::string NormalizeUrl(std::string_view url) {
  static constexpr std::string_view kKept = "!#$&()*+,-./:;=?@[]_~";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == '%' && i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) {
      out += '%';
    } else if (IsUnreserved(c) || (c < 0x80 && kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EscapeUrlComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

void AppendEscapedJsString(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copies each run of plain ASCII at once: keys and tokens are nothing else.
    std::size_t run_end = pos;
    while (run_end < text.size() && static_cast<unsigned char>(text[run_end]) < 0x80 &&
           kJsPlain[static_cast<unsigned char>(text[run_end])]) {
      ++run_end;
    }
    out.append(text.data() + pos, run_end - pos);
    pos = run_end;
    if (pos == text.size()) break;
    const auto decoded = DecodeUtf8(text, pos);
    if (!decoded) {
      out += "\\ufffd";
      ++pos;
      continue;
    }
    const auto [code, length] = *decoded;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;  // keeps "</script" from forming inside the element
      case '<':
      case '>':
      case '&':
      case '\'':
      case '`':
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (code < 0x20 || code == 0x7F || code == '$') {  // '$' could open ${...} in a template literal
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
}

std::string EscapeJsString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendEscapedJsString(out, text);
  return out;
}

void AppendJsStringLiteral(std::string& out, std::string_view text) {
  out += '"';
  AppendEscapedJsString(out, text);
  out += '"';
}

std::string JsStringLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsStringLiteral(out, text);
  return out;
}

}  // namespace brindle::platform::web
