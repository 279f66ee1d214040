#include "platform/templates/html_context.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>

#include "platform/text/ascii.h"
#include "platform/templates/js_scan.h"

namespace brindle::platform::templates {
namespace {

using text::IsAsciiAlpha;
using text::IsHtmlSpace;
using text::ToLowerAscii;

AttrKind KindOfAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 17> kUrlAttributes{
      "href",   "src",      "action",   "formaction", "cite",    "poster",  "background", "data",   "srcset",
      "longdesc", "usemap", "manifest", "icon",       "codebase", "archive", "ping",       "xmlns"};
  if (name.starts_with("on")) return AttrKind::Js;
  if (name == "style") return AttrKind::Style;
  if (name == "srcdoc") return AttrKind::Html;
  if (std::ranges::find(kUrlAttributes, name) != kUrlAttributes.end()) return AttrKind::Url;
  return AttrKind::Plain;
}

void StartTag(HtmlContext& c, bool end_tag, char first) {
  c.state = end_tag ? HtmlState::EndTagName : HtmlState::TagName;
  c.end_tag = end_tag;
  c.tag.assign(1, ToLowerAscii(first));
}

// The '>' of a tag: the element's content decides how its text is read.
void CloseTag(HtmlContext& c) {
  c.attr.clear();
  if (c.end_tag) {
    c.state = HtmlState::Text;
    c.tag.clear();
    return;
  }
  static constexpr std::array<std::string_view, 6> kRawText{"style", "xmp", "iframe", "noembed", "noframes",
                                                            "noscript"};
  c.end_match = 0;
  if (c.tag == "script") {
    c.state = HtmlState::Script;
    ResetJs(c);
  } else if (c.tag == "title" || c.tag == "textarea") {
    c.state = HtmlState::Rcdata;
  } else if (std::ranges::find(kRawText, c.tag) != kRawText.end()) {
    c.state = HtmlState::RawText;
  } else {
    c.state = HtmlState::Text;
    c.tag.clear();
  }
}

Result ValueChar(HtmlContext& c, char ch) {
  c.value_empty = false;
  switch (c.attr_kind) {
    case AttrKind::Url:
      if (c.url_part == UrlPart::Start && !IsHtmlSpace(ch)) {
        c.url_part = UrlPart::Rest;
      } else if (c.url_part == UrlPart::MaybeScheme) {
        if (ch == ':') return std::unexpected(Error{"URL 开头的值后面紧跟“:”，可能构成协议名"});
        if (ch == '/' || ch == '?' || ch == '#') c.url_part = UrlPart::Rest;
      }
      return {};
    case AttrKind::Js: return JsAttributeStep(c, ch);
    default: return {};
  }
}

void StartValue(HtmlContext& c, AttrQuote quote) {
  c.state = HtmlState::AttrValue;
  c.quote = quote;
  c.value_empty = true;
  c.url_part = UrlPart::Start;
  ResetJs(c);
}

// Inside script, style, title and the like only the matching end tag ends the element.
bool EndTagStep(HtmlContext& c, char ch) {
  const std::size_t name_end = 2 + c.tag.size();
  if (c.end_match == name_end) {
    if (IsHtmlSpace(ch) || ch == '/' || ch == '>') {
      c.end_match = 0;
      c.end_tag = true;
      c.tag.clear();
      c.state = ch == '>' ? HtmlState::Text : HtmlState::InTag;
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

}  // namespace

bool HtmlContext::operator==(const HtmlContext& other) const {
  auto comparable = [](const HtmlContext& c) {
    return std::tie(c.state, c.end_tag, c.tag, c.attr, c.attr_kind, c.quote, c.value_empty, c.url_part, c.dashes,
                    c.end_match, c.entity, c.js, c.js_escape, c.js_star, c.js_dollar, c.regex_class,
                    c.regex_allowed, c.slash_regex, c.js_braces);
  };
  return comparable(*this) == comparable(other);
}

std::expected<void, Error> AdvanceContext(HtmlContext& c, char ch) {
  switch (c.state) {
    case HtmlState::Text:
      if (ch == '<') c.state = HtmlState::Lt;
      return {};
    case HtmlState::Lt:
      if (IsAsciiAlpha(ch)) {
        StartTag(c, false, ch);
      } else if (ch == '/') {
        c.state = HtmlState::EndTagOpen;
      } else if (ch == '!') {
        c.state = HtmlState::MarkupDecl;
        c.dashes = 0;
      } else if (ch == '?') {
        c.state = HtmlState::BogusComment;
      } else {
        c.state = HtmlState::Text;
        return AdvanceContext(c, ch);
      }
      return {};
    case HtmlState::EndTagOpen:
      if (IsAsciiAlpha(ch)) {
        StartTag(c, true, ch);
      } else {
        c.state = ch == '>' ? HtmlState::Text : HtmlState::BogusComment;
      }
      return {};
    case HtmlState::TagName:
    case HtmlState::EndTagName:
      if (IsHtmlSpace(ch) || ch == '/') {
        c.state = HtmlState::InTag;
      } else if (ch == '>') {
        CloseTag(c);
      } else {
        c.tag += ToLowerAscii(ch);
      }
      return {};
    case HtmlState::MarkupDecl:
      if (ch == '-' && ++c.dashes == 2) {
        c.state = HtmlState::Comment;
        c.dashes = 0;
      } else if (ch != '-') {
        c.state = ch == '>' ? HtmlState::Text : HtmlState::BogusComment;
      }
      return {};
    case HtmlState::Comment:
      if (ch == '>' && c.dashes >= 2) {
        c.state = HtmlState::Text;
      }
      c.dashes = ch == '-' ? c.dashes + 1 : 0;
      return {};
    case HtmlState::BogusComment:
      if (ch == '>') c.state = HtmlState::Text;
      return {};
    case HtmlState::InTag:
    case HtmlState::AfterAttrName:
      if (ch == '>') {
        CloseTag(c);
      } else if (ch == '=' && c.state == HtmlState::AfterAttrName) {
        c.state = HtmlState::BeforeValue;
        c.attr_kind = KindOfAttribute(c.attr);
      } else if (ch == '/') {
        c.state = HtmlState::InTag;
      } else if (!IsHtmlSpace(ch)) {
        c.state = HtmlState::AttrName;
        c.attr.assign(1, ToLowerAscii(ch));
      }
      return {};
    case HtmlState::AttrName:
      if (IsHtmlSpace(ch)) {
        c.state = HtmlState::AfterAttrName;
      } else if (ch == '=') {
        c.state = HtmlState::BeforeValue;
        c.attr_kind = KindOfAttribute(c.attr);
      } else if (ch == '>') {
        CloseTag(c);
      } else if (ch == '/') {
        c.state = HtmlState::InTag;
      } else {
        c.attr += ToLowerAscii(ch);
      }
      return {};
    case HtmlState::BeforeValue:
      if (ch == '"') {
        StartValue(c, AttrQuote::Double);
      } else if (ch == '\'') {
        StartValue(c, AttrQuote::Single);
      } else if (ch == '>') {
        CloseTag(c);
      } else if (!IsHtmlSpace(ch)) {
        StartValue(c, AttrQuote::None);
        return ValueChar(c, ch);
      }
      return {};
    case HtmlState::AttrValue:
      if ((c.quote == AttrQuote::Double && ch == '"') || (c.quote == AttrQuote::Single && ch == '\'') ||
          (c.quote == AttrQuote::None && IsHtmlSpace(ch))) {
        c.state = HtmlState::InTag;
        ResetJs(c);
      } else if (c.quote == AttrQuote::None && ch == '>') {
        ResetJs(c);
        CloseTag(c);
      } else {
        return ValueChar(c, ch);
      }
      return {};
    case HtmlState::Rcdata:
    case HtmlState::RawText: EndTagStep(c, ch); return {};
    case HtmlState::Script:
      if (EndTagStep(c, ch)) {
        ResetJs(c);
        return {};
      }
      return JsStep(c, ch);
  }
  return {};
}

std::expected<Escaping, Error> EscapingForValue(HtmlContext& c) {
  auto js_escaping = [&c](Placement placement) -> std::expected<Escaping, Error> {
    if (!c.entity.empty()) return std::unexpected(Error{"值不能放在字符引用中"});
    switch (c.js) {
      case JsState::Code:
        c.regex_allowed = false;
        c.js_word.clear();
        return Escaping{EscapeMode::JsValue, placement, false};
      case JsState::DqString:
      case JsState::SqString:
      case JsState::Template:
        if (c.js_escape) return std::unexpected(Error{"值不能紧跟在 JS 字符串中的反斜杠后面"});
        if (c.js_dollar) return std::unexpected(Error{"值不能紧跟在 JS 模板字符串中的“$”后面"});
        return Escaping{EscapeMode::JsString, placement, false};
      case JsState::Slash: return std::unexpected(Error{"值不能紧跟在 JS 中的“/”后面"});
      case JsState::LineComment:
      case JsState::BlockComment: return std::unexpected(Error{"值不能放在 JS 注释中"});
      case JsState::Regex: return std::unexpected(Error{"值不能放在 JS 正则表达式中"});
    }
    return std::unexpected(Error{"值所在的 JS 位置无法识别"});
  };
  switch (c.state) {
    case HtmlState::Text: return Escaping{};
    case HtmlState::Rcdata:
    case HtmlState::RawText:
    case HtmlState::Script:
      if (c.end_match > 0) return std::unexpected(Error{"值不能放在可能构成结束标签的文字中"});
      if (c.state == HtmlState::Rcdata) return Escaping{};
      if (c.state == HtmlState::Script) return js_escaping(Placement::Content);
      if (c.tag == "style") return std::unexpected(Error{"不支持在 <style> 元素中插入值"});
      return Escaping{};
    case HtmlState::Lt:
    case HtmlState::TagName:
    case HtmlState::EndTagOpen:
    case HtmlState::EndTagName: return std::unexpected(Error{"值不能放在标签名中"});
    case HtmlState::InTag:
    case HtmlState::AttrName:
    case HtmlState::AfterAttrName: return std::unexpected(Error{"值不能放在属性名中"});
    case HtmlState::MarkupDecl:
    case HtmlState::Comment:
    case HtmlState::BogusComment: return std::unexpected(Error{"值不能放在 HTML 注释中"});
    case HtmlState::BeforeValue: StartValue(c, AttrQuote::None); break;
    case HtmlState::AttrValue: break;
  }
  const Placement placement = c.quote == AttrQuote::None ? Placement::UnquotedAttr : Placement::QuotedAttr;
  const bool empty_as_quotes = placement == Placement::UnquotedAttr && c.value_empty;
  c.value_empty = false;
  switch (c.attr_kind) {
    case AttrKind::Style: return std::unexpected(Error{"不支持在 style 属性中插入值"});
    case AttrKind::Html: return std::unexpected(Error{"不支持在 srcdoc 属性中插入值"});
    case AttrKind::Js: return js_escaping(placement);
    case AttrKind::Url: {
      const bool start = c.url_part == UrlPart::Start;
      if (start) c.url_part = UrlPart::MaybeScheme;
      return Escaping{start ? EscapeMode::UrlStart : EscapeMode::UrlRest, placement, empty_as_quotes};
    }
    case AttrKind::Plain: break;
  }
  return Escaping{EscapeMode::Html, placement, empty_as_quotes};
}

HtmlContext StartingContext(TemplateStart start) {
  HtmlContext context;
  if (start == TemplateStart::Script) {
    context.state = HtmlState::Script;
    context.tag = "script";
  }
  return context;
}

}  // namespace brindle::platform::templates
