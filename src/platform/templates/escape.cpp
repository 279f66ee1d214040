/*
 * Rewrites text byte by byte so that it can stand in HTML, in a URL or in a JavaScript string
 * without ending the place it was put in. The two HTML functions share one switch, and the
 * JavaScript functions all go through AppendEscapedJsString and a single table of rules built at
 * compile time. The scheme check only answers yes or no and leaves acting on the answer to its
 * caller.
 */
#include "platform/templates/escape.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/percent.h"
#include "platform/text/string_literal.h"
#include "platform/text/utf8.h"

namespace brindle::platform::templates {
namespace {

using text::kReplacementCharacter;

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
      case '\0': out += kReplacementCharacter; break;
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '`':
        if (unquoted) {
          // The cast makes fmt print the code instead of the character: a space becomes "&#32;"
          // and '=' becomes "&#61;".
          out += fmt::format("&#{};", static_cast<int>(c));
        } else {
          out += c;
        }
        break;
      // Bytes from 0x80 up land here too, so UTF-8 sequences pass through unchanged.
      default: out += c;
    }
  }
  return out;
}

// In a JS string literal inside a script element: besides quotes and backslash, the characters
// that could end the element or the literal or start markup ("/", "<", ">", "&", "'", "`"), "$"
// (it could open ${...} in a template literal), controls and DEL are escaped.
constexpr text::StringLiteralRules kJsRules = [] {
  text::StringLiteralRules rules;
  // Controls, DEL and bytes from 0x80 up lie outside the loop, so it never marks them plain.
  for (int c = 0x20; c < 0x7F; ++c) {
    rules.plain[c] = c != '"' && c != '\\' && c != '/' && c != '<' && c != '>' && c != '&' && c != '\'' &&
                     c != '`' && c != '$';
  }
  rules.escape_slash = true;
  rules.invalid_utf8_as_escape = true;
  return rules;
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
    // One of these before the first colon means a relative URL: the colon in "a/b:c" ends no
    // scheme.
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    // Skipping these joins a split word: "java", a tab and "script:" are compared as "javascript"
    // and refused.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    scheme += text::ToLowerAscii(c);
  }
  return true;
}

std::string NormalizeUrl(std::string_view url) {
  // The apostrophe is not in the list, so it gets encoded and cannot end a single-quoted
  // attribute.
  static constexpr std::string_view kKept = "!#$&()*+,-./:;=?@[]_~";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // An escape that is already there is not encoded twice: "%41" stays as it is, its digits
    // copied by the next two rounds, while "100%" becomes "100%25". The length test keeps both
    // look-aheads inside the text.
    if (c == '%' && i + 2 < url.size() && text::HexDigitValue(url[i + 1]) && text::HexDigitValue(url[i + 2])) {
      out += '%';
    } else if (text::IsUrlUnreserved(static_cast<char>(c)) || (c < 0x80 && kKept.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      text::AppendPercentEscape(out, static_cast<char>(c));
    }
  }
  return out;
}

std::string EscapeUrlComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  text::AppendPercentEncoded(out, text);
  return out;
}

void AppendEscapedJsString(std::string& out, std::string_view text) {
  text::AppendEscapedStringLiteral(out, text, kJsRules);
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

}  // namespace brindle::platform::templates
