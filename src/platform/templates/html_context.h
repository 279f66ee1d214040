#pragma once

#include <cstdint>
#include <expected>

#include "platform/error.h"
#include "platform/templates/scanner_state.h"

namespace brindle::platform::templates {

enum class EscapeMode : std::uint8_t { kHtml, kUrlStart, kUrlRest, kJsValue, kJsString };
enum class Placement : std::uint8_t { kContent, kQuotedAttr, kUnquotedAttr };

// How an inserted value is made safe at one spot of the template.
struct Escaping {
  EscapeMode mode = EscapeMode::kHtml;
  Placement placement = Placement::kContent;
  bool empty_as_quotes = false;  // an empty unquoted value would let the next attribute become the value

  bool operator==(const Escaping&) const = default;
};

// What a template's text is at its start: an HTML document, or a script body (a template that is
// plain JavaScript, served as a script of its own).
enum class TemplateStart : std::uint8_t { kHtml, kScript };
HtmlContext StartingContext(TemplateStart start);

// Moves the context over one byte of template text; the error says why the text cannot be read.
std::expected<void, Error> AdvanceContext(HtmlContext& context, char c);

// Decides the escaping for a value inserted here and moves the context past the value.
std::expected<Escaping, Error> EscapingForValue(HtmlContext& context);

}  // namespace brindle::platform::templates
