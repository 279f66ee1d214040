#include "platform/templates/js_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace brindle::platform::templates {
namespace {

using text::IsAsciiAlpha;
using text::IsAsciiDigit;
using text::IsHtmlSpace;
using text::ToLowerAscii;
bool IsJsIdentChar(char c) {
  // Bytes from 0x80 up count, so a multi-byte UTF-8 letter does not split a word.
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// After these words a slash starts a regular expression, not a division.
bool IsRegexKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kWords{"return", "typeof",     "case",  "do",     "else",
                                                           "in",     "instanceof", "new",   "delete", "void",
                                                           "throw",  "yield",      "await", "of"};
  return std::ranges::find(kWords, word) != kWords.end();
}

// Code outside strings, comments and regular expressions: tracks whether a '/' would start a
// regular expression, and the braces that close a template literal's ${ ... }.
void JsCodeStep(HtmlContext& c, char ch) {
  if (IsJsIdentChar(ch)) {
    c.js_word += ch;
    c.regex_allowed = IsRegexKeyword(c.js_word);
    return;
  }
  c.js_word.clear();
  if (IsHtmlSpace(ch)) return;
  switch (ch) {
    case '"': c.js = JsState::kDqString; return;
    case '\'': c.js = JsState::kSqString; return;
    case '`': c.js = JsState::kTemplate; return;
    case '/':
      c.js = JsState::kSlash;
      c.slash_regex = c.regex_allowed;
      return;
    case ')':
    case ']': c.regex_allowed = false; return;
    case '{':
      if (!c.js_braces.empty()) ++c.js_braces.back();
      c.regex_allowed = true;
      return;
    case '}':
      if (!c.js_braces.empty()) {
        if (c.js_braces.back() == 0) {
          c.js_braces.pop_back();
          c.js = JsState::kTemplate;
          return;
        }
        --c.js_braces.back();
      }
      c.regex_allowed = true;
      return;
    default: c.regex_allowed = true; return;
  }
}

// Inside a regular expression literal, up to its closing '/' outside a [...] class.
void JsRegexStep(HtmlContext& c, char ch) {
  if (c.js_escape) {
    c.js_escape = false;
  } else if (ch == '\\') {
    c.js_escape = true;
  } else if (ch == '[') {
    c.regex_class = true;
  } else if (ch == ']') {
    c.regex_class = false;
  } else if ((ch == '/' && !c.regex_class) || ch == '\n') {
    c.js = JsState::kCode;
    c.regex_allowed = false;
  }
}

// After a '/': a comment, a regular expression where one may stand, or else a division.
void JsSlashStep(HtmlContext& c, char ch) {
  if (ch == '/') {
    c.js = JsState::kLineComment;
  } else if (ch == '*') {
    c.js = JsState::kBlockComment;
    c.js_star = false;
  } else if (c.slash_regex) {
    c.js = JsState::kRegex;
    c.regex_class = c.js_escape = false;
    JsRegexStep(c, ch);
  } else {
    c.js = JsState::kCode;
    c.regex_allowed = true;
    JsCodeStep(c, ch);
  }
}

// Inside a string or template literal, up to its own unescaped quote; "${" in a template literal
// goes back to code.
void JsStringStep(HtmlContext& c, char ch) {
  const char quote = c.js == JsState::kDqString ? '"' : c.js == JsState::kSqString ? '\'' : '`';
  const bool dollar = c.js_dollar;
  c.js_dollar = false;
  if (c.js_escape) {
    c.js_escape = false;
  } else if (ch == '\\') {
    c.js_escape = true;
  } else if (ch == quote) {
    c.js = JsState::kCode;
    c.regex_allowed = false;
  } else if (quote == '`' && ch == '$') {
    c.js_dollar = true;
  } else if (quote == '`' && ch == '{' && dollar) {
    c.js_braces.push_back(0);
    c.js = JsState::kCode;
    c.regex_allowed = true;
  }
}

// Inside a // comment, up to the end of the line.
void JsLineCommentStep(HtmlContext& c, char ch) {
  if (ch == '\n') c.js = JsState::kCode;
}

// Inside a /* comment, up to "*/".
void JsBlockCommentStep(HtmlContext& c, char ch) {
  if (ch == '/' && c.js_star) c.js = JsState::kCode;
  c.js_star = ch == '*';
}

}  // namespace

Result JsStep(HtmlContext& c, char ch) {
  switch (c.js) {
    case JsState::kCode: JsCodeStep(c, ch); break;
    case JsState::kSlash: JsSlashStep(c, ch); break;
    case JsState::kDqString:
    case JsState::kSqString:
    case JsState::kTemplate: JsStringStep(c, ch); break;
    case JsState::kLineComment: JsLineCommentStep(c, ch); break;
    case JsState::kBlockComment: JsBlockCommentStep(c, ch); break;
    case JsState::kRegex: JsRegexStep(c, ch); break;
  }
  return {};
}

namespace {

std::optional<int> DecimalDigitValue(char c) { return IsAsciiDigit(c) ? std::optional<int>(c - '0') : std::nullopt; }

// The character of a lower-cased numeric reference body ("x41;" or "65;"); 0 when it is malformed.
char NumericReference(std::string_view body) {
  // The body must end in ';', which is cut off unread. "x41;" gives 4 * 16 + 1 = 65, the letter A,
  // and "39;" gives 3 * 10 + 9 = 39, the apostrophe.
  const bool hex = body.starts_with('x');
  if (hex) body.remove_prefix(1);
  body.remove_suffix(1);
  unsigned value = 0;
  for (const char d : body) {
    const std::optional<int> digit = hex ? text::HexDigitValue(d) : DecimalDigitValue(d);
    if (!digit) return 0;
    // The mask holds the value to 24 bits, so the multiplication cannot overflow.
    value = (value * (hex ? 16 : 10) + static_cast<unsigned>(*digit)) & 0xFFFFFF;
  }
  return value < 0x80 ? static_cast<char>(value) : 'x';  // non-ASCII characters read as identifier characters
}

}  // namespace

// Event-handler values are HTML-decoded before they run, so references are decoded before the JS
// scanner sees them; a misread quote or backtick would put a value in the wrong JS position.
Result JsAttributeStep(HtmlContext& c, char ch) {
  if (c.entity.empty()) {
    if (ch == '&') {
      c.entity.assign(1, '&');
      return {};
    }
    return JsStep(c, ch);
  }
  if (ch != ';' && (IsAsciiAlpha(ch) || IsAsciiDigit(ch) || ch == '#') && c.entity.size() < 12) {
    c.entity += ch;
    return {};
  }
  if (c.entity.size() == 1) {  // a lone '&', as in "a && b"
    c.entity.clear();
    if (auto stepped = JsStep(c, '&'); !stepped) return stepped;
    return JsAttributeStep(c, ch);
  }
  if (ch != ';') return std::unexpected(Error{"事件处理属性中的字符引用缺少“;”"});
  std::string lower;
  for (const char e : c.entity) lower.push_back(ToLowerAscii(e));
  lower.push_back(';');
  c.entity.clear();
  // The named references that stand for characters the JS scanner acts on.
  static constexpr std::array<std::pair<std::string_view, char>, 21> kNamed{{
      {"&quot;", '"'},   {"&apos;", '\''},  {"&amp;", '&'},      {"&lt;", '<'},     {"&gt;", '>'},     {"&bsol;", '\\'},
      {"&grave;", '`'},  {"&sol;", '/'},    {"&ast;", '*'},      {"&dollar;", '$'}, {"&lbrace;", '{'}, {"&lcub;", '{'},
      {"&rbrace;", '}'}, {"&rcub;", '}'},   {"&newline;", '\n'}, {"&lpar;", '('},   {"&rpar;", ')'},   {"&lsqb;", '['},
      {"&rsqb;", ']'},   {"&lbrack;", '['}, {"&rbrack;", ']'},
  }};
  char decoded = 0;
  for (const auto& [name, character] : kNamed) {
    if (lower == name) decoded = character;
  }
  if (lower.starts_with("&#")) decoded = NumericReference(std::string_view(lower).substr(2));
  if (decoded == 0) decoded = 'x';  // any other reference reads as an identifier character
  return JsStep(c, decoded);
}

void ResetJs(HtmlContext& c) {
  c.js = JsState::kCode;
  c.js_escape = c.js_star = c.js_dollar = c.regex_class = false;
  c.regex_allowed = true;
  c.js_braces.clear();
  c.js_word.clear();
  c.entity.clear();
}

}  // namespace brindle::platform::templates
