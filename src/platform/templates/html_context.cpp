#include "platform/templates/html_context.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/templates/js_scan.h"
#include "platform/text/ascii.h"

namespace brindle::platform::templates {
namespace {

using text::IsAsciiAlpha;
using text::IsHtmlSpace;
using text::ToLowerAscii;

AttrKind KindOfAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kUrlAttributes{
      "href",     "src",    "action",   "formaction", "cite",     "poster",  "background", "data", "srcset",
      "longdesc", "usemap", "manifest", "icon",       "codebase", "archive", "ping",       "xmlns"};
  if (name.starts_with("on")) return AttrKind::kJs;
  if (name == "style") return AttrKind::kStyle;
  if (name == "srcdoc") return AttrKind::kHtml;
  if (std::ranges::find(kUrlAttributes, name) != kUrlAttributes.end()) return AttrKind::kUrl;
  return AttrKind::kPlain;
}

void StartTag(HtmlContext& c, bool end_tag, char first) {
  c.state = end_tag ? HtmlState::kEndTagName : HtmlState::kTagName;
  c.end_tag = end_tag;
  c.tag.assign(1, ToLowerAscii(first));
}

// The '>' of a tag: the element's content decides how its text is read.
void CloseTag(HtmlContext& c) {
  c.attr.clear();
  if (c.end_tag) {
    c.state = HtmlState::kText;
    c.tag.clear();
    return;
  }
  static constexpr std::array<std::string_view, 6> kRawText{"style",   "xmp",      "iframe",
                                                            "noembed", "noframes", "noscript"};
  c.end_match = 0;
  if (c.tag == "script") {
    c.state = HtmlState::kScript;
    ResetJs(c);
  } else if (c.tag == "title" || c.tag == "textarea") {
    c.state = HtmlState::kRcdata;
  } else if (std::ranges::find(kRawText, c.tag) != kRawText.end()) {
    c.state = HtmlState::kRawText;
  } else {
    c.state = HtmlState::kText;
    c.tag.clear();
  }
}

Result ValueChar(HtmlContext& c, char ch) {
  c.value_empty = false;
  switch (c.attr_kind) {
    case AttrKind::kUrl:
      if (c.url_part == UrlPart::kStart && !IsHtmlSpace(ch)) {
        c.url_part = UrlPart::kRest;
      } else if (c.url_part == UrlPart::kMaybeScheme) {
        if (ch == ':') return std::unexpected(Error{"URL 开头的值后面紧跟“:”，可能构成协议名"});
        if (ch == '/' || ch == '?' || ch == '#') c.url_part = UrlPart::kRest;
      }
      return {};
    case AttrKind::kJs: return JsAttributeStep(c, ch);
    default: return {};
  }
}

void StartValue(HtmlContext& c, AttrQuote quote) {
  c.state = HtmlState::kAttrValue;
  c.quote = quote;
  c.value_empty = true;
  c.url_part = UrlPart::kStart;
  ResetJs(c);
}

// The '=' after an attribute name: its value follows.
void ExpectValue(HtmlContext& c) {
  c.state = HtmlState::kBeforeValue;
  c.attr_kind = KindOfAttribute(c.attr);
}

// Inside script, style, title and the like only the matching end tag ends the element.
bool EndTagStep(HtmlContext& c, char ch) {
  const std::size_t name_end = 2 + c.tag.size();
  if (c.end_match == name_end) {
    if (IsHtmlSpace(ch) || ch == '/' || ch == '>') {
      c.end_match = 0;
      c.end_tag = true;
      c.tag.clear();
      c.state = ch == '>' ? HtmlState::kText : HtmlState::kInTag;
      return true;
    }
    c.end_match = 0;
  } else if (c.end_match == 1) {
    c.end_match = ch == '/' ? 2 : 0;
  } else if (c.end_match >= 2) {
    c.end_match = ToLowerAscii(ch) == c.tag[c.end_match - 2] ? c.end_match + 1 : 0;
  }
  if (c.end_match == 0 && ch == '<') c.end_match = 1;
  return false;
}

// Text between tags: only a '<' may start markup.
void TextStep(HtmlContext& c, char ch) {
  if (ch == '<') c.state = HtmlState::kLt;
}

// After '<': a tag, an end tag, a declaration or comment, or (anything else) text after all.
void LtStep(HtmlContext& c, char ch) {
  if (IsAsciiAlpha(ch)) {
    StartTag(c, false, ch);
  } else if (ch == '/') {
    c.state = HtmlState::kEndTagOpen;
  } else if (ch == '!') {
    c.state = HtmlState::kMarkupDecl;
    c.dashes = 0;
  } else if (ch == '?') {
    c.state = HtmlState::kBogusComment;
  } else {
    c.state = HtmlState::kText;
    TextStep(c, ch);
  }
}

// After "</": an end tag's name, or a comment the browser makes of anything else.
void EndTagOpenStep(HtmlContext& c, char ch) {
  if (IsAsciiAlpha(ch)) {
    StartTag(c, true, ch);
  } else {
    c.state = ch == '>' ? HtmlState::kText : HtmlState::kBogusComment;
  }
}

// The name of a start or end tag, up to a blank, '/' or '>'.
void TagNameStep(HtmlContext& c, char ch) {
  if (IsHtmlSpace(ch) || ch == '/') {
    c.state = HtmlState::kInTag;
  } else if (ch == '>') {
    CloseTag(c);
  } else {
    c.tag += ToLowerAscii(ch);
  }
}

// After "<!": two dashes open a comment; anything else makes a declaration, read as a comment.
void MarkupDeclStep(HtmlContext& c, char ch) {
  if (ch == '-' && ++c.dashes == 2) {
    c.state = HtmlState::kComment;
    c.dashes = 0;
  } else if (ch != '-') {
    c.state = ch == '>' ? HtmlState::kText : HtmlState::kBogusComment;
  }
}

// Inside "<!--": only "-->" ends it.
void CommentStep(HtmlContext& c, char ch) {
  if (ch == '>' && c.dashes >= 2) {
    c.state = HtmlState::kText;
  }
  c.dashes = ch == '-' ? c.dashes + 1 : 0;
}

// Inside a declaration or a malformed comment: the first '>' ends it.
void BogusCommentStep(HtmlContext& c, char ch) {
  if (ch == '>') c.state = HtmlState::kText;
}

// Between the attributes of a tag, or after a name that may still get its '='.
void BetweenAttributesStep(HtmlContext& c, char ch) {
  if (ch == '>') {
    CloseTag(c);
  } else if (ch == '=' && c.state == HtmlState::kAfterAttrName) {
    ExpectValue(c);
  } else if (ch == '/') {
    c.state = HtmlState::kInTag;
  } else if (!IsHtmlSpace(ch)) {
    c.state = HtmlState::kAttrName;
    c.attr.assign(1, ToLowerAscii(ch));
  }
}

// An attribute's name, up to a blank, '=', '/' or '>'.
void AttrNameStep(HtmlContext& c, char ch) {
  if (IsHtmlSpace(ch)) {
    c.state = HtmlState::kAfterAttrName;
  } else if (ch == '=') {
    ExpectValue(c);
  } else if (ch == '>') {
    CloseTag(c);
  } else if (ch == '/') {
    c.state = HtmlState::kInTag;
  } else {
    c.attr += ToLowerAscii(ch);
  }
}

// After '=': a quote opens a quoted value, any other non-blank is the first byte of an unquoted one.
Result BeforeValueStep(HtmlContext& c, char ch) {
  if (ch == '"') {
    StartValue(c, AttrQuote::kDouble);
  } else if (ch == '\'') {
    StartValue(c, AttrQuote::kSingle);
  } else if (ch == '>') {
    CloseTag(c);
  } else if (!IsHtmlSpace(ch)) {
    StartValue(c, AttrQuote::kNone);
    return ValueChar(c, ch);
  }
  return {};
}

// An attribute's value, up to its closing quote, or for an unquoted one a blank or '>'.
Result AttrValueStep(HtmlContext& c, char ch) {
  if ((c.quote == AttrQuote::kDouble && ch == '"') || (c.quote == AttrQuote::kSingle && ch == '\'') ||
      (c.quote == AttrQuote::kNone && IsHtmlSpace(ch))) {
    c.state = HtmlState::kInTag;
    ResetJs(c);
  } else if (c.quote == AttrQuote::kNone && ch == '>') {
    ResetJs(c);
    CloseTag(c);
  } else {
    return ValueChar(c, ch);
  }
  return {};
}

// A script element's text: JavaScript until its end tag.
Result ScriptStep(HtmlContext& c, char ch) {
  if (EndTagStep(c, ch)) {
    ResetJs(c);
    return {};
  }
  return JsStep(c, ch);
}

// A value in script: the JS scanner's state decides whether it may stand there, and how.
std::expected<Escaping, Error> JsEscaping(HtmlContext& c, Placement placement) {
  if (!c.entity.empty()) return std::unexpected(Error{"值不能放在字符引用中"});
  switch (c.js) {
    case JsState::kCode:
      c.regex_allowed = false;
      c.js_word.clear();
      return Escaping{EscapeMode::kJsValue, placement, false};
    case JsState::kDqString:
    case JsState::kSqString:
    case JsState::kTemplate:
      if (c.js_escape) return std::unexpected(Error{"值不能紧跟在 JS 字符串中的反斜杠后面"});
      if (c.js_dollar) return std::unexpected(Error{"值不能紧跟在 JS 模板字符串中的“$”后面"});
      return Escaping{EscapeMode::kJsString, placement, false};
    case JsState::kSlash: return std::unexpected(Error{"值不能紧跟在 JS 中的“/”后面"});
    case JsState::kLineComment:
    case JsState::kBlockComment: return std::unexpected(Error{"值不能放在 JS 注释中"});
    case JsState::kRegex: return std::unexpected(Error{"值不能放在 JS 正则表达式中"});
  }
  return std::unexpected(Error{"值所在的 JS 位置无法识别"});
}

// A value in the text of an RCDATA, raw-text or script element.
std::expected<Escaping, Error> ElementTextEscaping(HtmlContext& c) {
  if (c.end_match > 0) return std::unexpected(Error{"值不能放在可能构成结束标签的文字中"});
  if (c.state == HtmlState::kRcdata) return Escaping{};
  if (c.state == HtmlState::kScript) return JsEscaping(c, Placement::kContent);
  if (c.tag == "style") return std::unexpected(Error{"不支持在 <style> 元素中插入值"});
  return Escaping{};
}

// A value in an attribute's value: the attribute's kind decides the escaping.
std::expected<Escaping, Error> AttrValueEscaping(HtmlContext& c) {
  const Placement placement = c.quote == AttrQuote::kNone ? Placement::kUnquotedAttr : Placement::kQuotedAttr;
  const bool empty_as_quotes = placement == Placement::kUnquotedAttr && c.value_empty;
  c.value_empty = false;
  switch (c.attr_kind) {
    case AttrKind::kStyle: return std::unexpected(Error{"不支持在 style 属性中插入值"});
    case AttrKind::kHtml: return std::unexpected(Error{"不支持在 srcdoc 属性中插入值"});
    case AttrKind::kJs: return JsEscaping(c, placement);
    case AttrKind::kUrl: {
      const bool start = c.url_part == UrlPart::kStart;
      if (start) c.url_part = UrlPart::kMaybeScheme;
      return Escaping{start ? EscapeMode::kUrlStart : EscapeMode::kUrlRest, placement, empty_as_quotes};
    }
    case AttrKind::kPlain: break;
  }
  return Escaping{EscapeMode::kHtml, placement, empty_as_quotes};
}

}  // namespace

std::expected<void, Error> AdvanceContext(HtmlContext& c, char ch) {
  switch (c.state) {
    case HtmlState::kText: TextStep(c, ch); return {};
    case HtmlState::kLt: LtStep(c, ch); return {};
    case HtmlState::kEndTagOpen: EndTagOpenStep(c, ch); return {};
    case HtmlState::kTagName:
    case HtmlState::kEndTagName: TagNameStep(c, ch); return {};
    case HtmlState::kMarkupDecl: MarkupDeclStep(c, ch); return {};
    case HtmlState::kComment: CommentStep(c, ch); return {};
    case HtmlState::kBogusComment: BogusCommentStep(c, ch); return {};
    case HtmlState::kInTag:
    case HtmlState::kAfterAttrName: BetweenAttributesStep(c, ch); return {};
    case HtmlState::kAttrName: AttrNameStep(c, ch); return {};
    case HtmlState::kBeforeValue: return BeforeValueStep(c, ch);
    case HtmlState::kAttrValue: return AttrValueStep(c, ch);
    case HtmlState::kRcdata:
    case HtmlState::kRawText: EndTagStep(c, ch); return {};
    case HtmlState::kScript: return ScriptStep(c, ch);
  }
  return {};
}

std::expected<Escaping, Error> EscapingForValue(HtmlContext& c) {
  switch (c.state) {
    case HtmlState::kText: return Escaping{};
    case HtmlState::kRcdata:
    case HtmlState::kRawText:
    case HtmlState::kScript: return ElementTextEscaping(c);
    case HtmlState::kLt:
    case HtmlState::kTagName:
    case HtmlState::kEndTagOpen:
    case HtmlState::kEndTagName: return std::unexpected(Error{"值不能放在标签名中"});
    case HtmlState::kInTag:
    case HtmlState::kAttrName:
    case HtmlState::kAfterAttrName: return std::unexpected(Error{"值不能放在属性名中"});
    case HtmlState::kMarkupDecl:
    case HtmlState::kComment:
    case HtmlState::kBogusComment: return std::unexpected(Error{"值不能放在 HTML 注释中"});
    case HtmlState::kBeforeValue: StartValue(c, AttrQuote::kNone); break;
    case HtmlState::kAttrValue: break;
  }
  return AttrValueEscaping(c);
}

HtmlContext StartingContext(TemplateStart start) {
  HtmlContext context;
  if (start == TemplateStart::kScript) {
    context.state = HtmlState::kScript;
    context.tag = "script";
  }
  return context;
}

}  // namespace brindle::platform::templates
