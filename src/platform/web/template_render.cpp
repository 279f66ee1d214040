/*
 * Fills a parsed template by walking its node tree in order and appending to one output string.
 * Text is copied as it is, values are escaped for the spot where they stand, and an if node
 * recurses into one of its two branches. Escaping decisions come with each value node, so nothing
 * here inspects the surrounding markup.
 */
#include <new>

#include "platform/web/escape.h"
#include "platform/web/template.h"

namespace brindle::platform::web {
namespace {

// A missing name is false and so is an empty string; any other string is true, even "false".
bool IsTrue(const TemplateData& data, std::string_view name) {
  const auto found = data.find(name);
  if (found == data.end()) return false;
  if (const auto* flag = std::get_if<bool>(&found->second)) return *flag;
  return !std::get<std::string>(found->second).empty();
}

// Works in two steps: the mode encodes the value for its language, then the placement encodes that
// for HTML. A missing value renders as empty text.
std::string EscapeValue(const Escaping& escaping, const Value* value) {
  const bool* flag = value != nullptr ? std::get_if<bool>(value) : nullptr;
  const std::string text = value == nullptr ? std::string()
                           : flag != nullptr ? std::string(*flag ? "true" : "false")
                                             : std::get<std::string>(*value);
  std::string raw;
  switch (escaping.mode) {
    case EscapeMode::Html: raw = text; break;
    case EscapeMode::UrlStart: raw = UrlHasSafeScheme(text) ? NormalizeUrl(text) : "#ZgotmplZ"; break;
    case EscapeMode::UrlRest: raw = EscapeUrlComponent(text); break;
    // A bool stays a bare true or false, where a string has to become a literal.
    case EscapeMode::JsValue: raw = flag != nullptr ? text : JsStringLiteral(text); break;
    case EscapeMode::JsString: raw = EscapeJsString(text); break;
  }
  switch (escaping.placement) {
    // Outside attributes only Html mode is escaped here, since entities would not be decoded
    // inside a script. In attributes the browser decodes them first, so every mode needs the extra
    // layer.
    case Placement::Content: return escaping.mode == EscapeMode::Html ? EscapeHtml(raw) : raw;
    case Placement::QuotedAttr: return EscapeHtml(raw);
    case Placement::UnquotedAttr:
      // Without the quotes, an empty value in "a= b=1" would let the browser take "b=1" as the
      // value of a.
      if (raw.empty() && escaping.empty_as_quotes) return "\"\"";
      return EscapeHtmlUnquoted(raw);
  }
  return {};
}

void RenderNodes(const TemplateNodes& nodes, const TemplateData& data, std::string& out) {
  for (const TemplateNode& node : nodes) {
    if (const auto* text = std::get_if<TextNode>(&node.node)) {
      out += text->text;
    } else if (const auto* value = std::get_if<ValueNode>(&node.node)) {
      const auto found = data.find(value->name);
      out += EscapeValue(value->escaping, found == data.end() ? nullptr : &found->second);
    } else {
      const auto& branch = std::get<IfNode>(node.node);
      RenderNodes(IsTrue(data, branch.name) ? branch.then_nodes : branch.else_nodes, data, out);
    }
  }
}

}  // namespace

std::expected<std::string, Error> Render(const Template& parsed, const TemplateData& data) {
  // Memory exhaustion is the only failure while filling; it is reported, not thrown.
  try {
    std::string out;
    RenderNodes(parsed.Nodes(), data, out);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"render " + parsed.Name() + ": out of memory"});
  }
}

}  // namespace brindle::platform::web
