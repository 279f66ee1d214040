#pragma once

#include <expected>

#include "platform/error.h"
#include "platform/templates/scanner_state.h"

namespace brindle::platform::templates {

using Result = std::expected<void, Error>;

// Starts reading JS afresh, as at the start of a script element or an event-handler value.
void ResetJs(HtmlContext& c);

// Moves the JS part of the context over one byte of script text.
Result JsStep(HtmlContext& c, char ch);

// Like JsStep for an event-handler value, whose character references are decoded first.
Result JsAttributeStep(HtmlContext& c, char ch);

}  // namespace brindle::platform::templates
