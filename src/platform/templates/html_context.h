#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::templates {

// Where the HTML scanner stands in the template text; only the template's own text moves it.
enum class HtmlState : std::uint8_t {
  Text, Lt, TagName, EndTagOpen, EndTagName, MarkupDecl, Comment, BogusComment,
  InTag, AttrName, AfterAttrName, BeforeValue, AttrValue, Rcdata, RawText, Script,
};
enum class AttrKind : std::uint8_t { Plain, Url, Js, Style, Html };
enum class AttrQuote : std::uint8_t { None, Double, Single };
enum class UrlPart : std::uint8_t { Start, MaybeScheme, Rest };
enum class JsState : std::uint8_t {
  Code, Slash, DqString, SqString, Template, LineComment, BlockComment, Regex,
};

struct HtmlContext {
  HtmlState state = HtmlState::Text;
  bool end_tag = false;
  std::string tag;  // lower-case name of the tag being read, then of the raw-text element we are in
  std::string attr;
  AttrKind attr_kind = AttrKind::Plain;
  AttrQuote quote = AttrQuote::None;
  bool value_empty = true;
  UrlPart url_part = UrlPart::Start;
  int dashes = 0;
  std::size_t end_match = 0;  // how much of "</tag" has been seen inside a raw-text element
  std::string entity;         // a character reference being read inside an event-handler value
  JsState js = JsState::Code;
  bool js_escape = false;
  bool js_star = false;
  bool js_dollar = false;
  bool regex_class = false;
  bool regex_allowed = true;
  bool slash_regex = false;
  std::vector<int> js_braces;  // open braces per ${ ... } of enclosing template literals
  std::string js_word;         // the identifier being read; only feeds regex_allowed

  bool operator==(const HtmlContext& other) const;
};

enum class EscapeMode : std::uint8_t { Html, UrlStart, UrlRest, JsValue, JsString };
enum class Placement : std::uint8_t { Content, QuotedAttr, UnquotedAttr };

// How an inserted value is made safe at one spot of the template.
struct Escaping {
  EscapeMode mode = EscapeMode::Html;
  Placement placement = Placement::Content;
  bool empty_as_quotes = false;  // an empty unquoted value would let the next attribute become the value

  bool operator==(const Escaping&) const = default;
};

// What a template's text is at its start: an HTML document, or a script body (a template that is
// plain JavaScript, served as a script of its own).
enum class TemplateStart : std::uint8_t { Html, Script };
HtmlContext StartingContext(TemplateStart start);

// Moves the context over one byte of template text; the error says why the text cannot be read.
std::expected<void, Error> AdvanceContext(HtmlContext& context, char c);

// Decides the escaping for a value inserted here and moves the context past the value.
std::expected<Escaping, Error> EscapingForValue(HtmlContext& context);

}  // namespace brindle::platform::templates
