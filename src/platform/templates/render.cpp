#include <algorithm>
#include <new>

#include "platform/templates/escape.h"
#include "platform/templates/template.h"

namespace brindle::platform::templates {
namespace {

bool IsTrue(const TemplateData& data, std::string_view name) {
  const auto found = data.find(name);
  if (found == data.end()) return false;
  if (const auto* flag = std::get_if<bool>(&found->second)) return *flag;
  return !std::get<std::string>(found->second).empty();
}

void AppendValue(std::string& out, const Escaping& escaping, const Value* value) {
  const bool* flag = value != nullptr ? std::get_if<bool>(value) : nullptr;
  const std::string_view text = value == nullptr  ? std::string_view()
                                : flag != nullptr ? std::string_view(*flag ? "true" : "false")
                                                  : std::string_view(std::get<std::string>(*value));
  // Script values, the ones the ACL script is made of, go straight into the page.
  if (escaping.placement == Placement::kContent) {
    if (escaping.mode == EscapeMode::kJsValue && flag == nullptr) return AppendJsStringLiteral(out, text);
    if (escaping.mode == EscapeMode::kJsString) return AppendEscapedJsString(out, text);
  }
  std::string raw;
  switch (escaping.mode) {
    case EscapeMode::kHtml: raw = text; break;
    case EscapeMode::kUrlStart: raw = UrlHasSafeScheme(text) ? NormalizeUrl(text) : "#ZgotmplZ"; break;
    case EscapeMode::kUrlRest: raw = EscapeUrlComponent(text); break;
    case EscapeMode::kJsValue: raw = flag != nullptr ? std::string(text) : JsStringLiteral(text); break;
    case EscapeMode::kJsString: raw = EscapeJsString(text); break;
  }
  switch (escaping.placement) {
    case Placement::kContent: out += escaping.mode == EscapeMode::kHtml ? EscapeHtml(raw) : raw; return;
    case Placement::kQuotedAttr: out += EscapeHtml(raw); return;
    case Placement::kUnquotedAttr:
      out += raw.empty() && escaping.empty_as_quotes ? std::string("\"\"") : EscapeHtmlUnquoted(raw);
      return;
  }
}

// The length of the template's text, a good first size for the page.
std::size_t TextSize(const TemplateNodes& nodes) {
  std::size_t size = 0;
  for (const TemplateNode& node : nodes) {
    if (const auto* text = std::get_if<TextNode>(&node.node)) {
      size += text->text.size();
    } else if (const auto* branch = std::get_if<IfNode>(&node.node)) {
      size += std::max(TextSize(branch->then_nodes), TextSize(branch->else_nodes));
    }
  }
  return size;
}

void RenderNodes(const TemplateNodes& nodes, const TemplateData& data, std::string& out) {
  for (const TemplateNode& node : nodes) {
    if (const auto* text = std::get_if<TextNode>(&node.node)) {
      out += text->text;
    } else if (const auto* value = std::get_if<ValueNode>(&node.node)) {
      const auto found = data.find(value->name);
      AppendValue(out, value->escaping, found == data.end() ? nullptr : &found->second);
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
    out.reserve(TextSize(parsed.Nodes()) + 256);
    RenderNodes(parsed.Nodes(), data, out);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{"渲染模板 " + parsed.Name() + " 时内存不足"});
  }
}

}  // namespace brindle::platform::templates
