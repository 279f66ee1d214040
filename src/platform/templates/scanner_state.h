#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace brindle::platform::templates {

// Where the HTML scanner stands in the template text; only the template's own text moves it.
enum class HtmlState : std::uint8_t {
  kText,
  kLt,
  kTagName,
  kEndTagOpen,
  kEndTagName,
  kMarkupDecl,
  kComment,
  kBogusComment,
  kInTag,
  kAttrName,
  kAfterAttrName,
  kBeforeValue,
  kAttrValue,
  kRcdata,
  kRawText,
  kScript,
};
enum class AttrKind : std::uint8_t { kPlain, kUrl, kJs, kStyle, kHtml };
enum class AttrQuote : std::uint8_t { kNone, kDouble, kSingle };
enum class UrlPart : std::uint8_t { kStart, kMaybeScheme, kRest };
enum class JsState : std::uint8_t {
  kCode,
  kSlash,
  kDqString,
  kSqString,
  kTemplate,
  kLineComment,
  kBlockComment,
  kRegex,
};

// The state the HTML scanner and its JavaScript scanner share while they read one template.
struct HtmlContext {
  HtmlState state = HtmlState::kText;
  bool end_tag = false;
  std::string tag;  // lower-case name of the tag being read, then of the raw-text element we are in
  std::string attr;
  AttrKind attr_kind = AttrKind::kPlain;
  AttrQuote quote = AttrQuote::kNone;
  bool value_empty = true;
  UrlPart url_part = UrlPart::kStart;
  int dashes = 0;
  std::size_t end_match = 0;  // how much of "</tag" has been seen inside a raw-text element
  std::string entity;         // a character reference being read inside an event-handler value
  JsState js = JsState::kCode;
  bool js_escape = false;
  bool js_star = false;
  bool js_dollar = false;
  bool regex_class = false;
  bool regex_allowed = true;
  bool slash_regex = false;
  std::vector<int> js_braces;  // open braces per ${ ... } of enclosing template literals
  std::string js_word;         // the identifier being read, which decides regex_allowed at its end

  bool operator==(const HtmlContext& other) const {
    auto comparable = [](const HtmlContext& c) {
      return std::tie(c.state, c.end_tag, c.tag, c.attr, c.attr_kind, c.quote, c.value_empty, c.url_part, c.dashes,
                      c.end_match, c.entity, c.js, c.js_escape, c.js_star, c.js_dollar, c.regex_class, c.regex_allowed,
                      c.slash_regex, c.js_braces, c.js_word);
    };
    return comparable(*this) == comparable(other);
  }
};

}  // namespace brindle::platform::templates
