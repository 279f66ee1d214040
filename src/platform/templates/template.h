#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/templates/html_context.h"

namespace brindle::platform::templates {

using Value = std::variant<std::string, bool>;
using TemplateData = std::map<std::string, Value, std::less<>>;

struct TemplateNode;
using TemplateNodes = std::vector<TemplateNode>;

struct TextNode {
  std::string text;
};
struct ValueNode {
  std::string name;
  Escaping escaping;
};
struct IfNode {
  std::string name;
  TemplateNodes then_nodes;
  TemplateNodes else_nodes;
};
struct TemplateNode {
  std::variant<TextNode, ValueNode, IfNode> node;
};

// A parsed template: text and actions, each value insertion already bound to its escaping.
class Template {
 public:
  Template(std::string name, TemplateNodes nodes) : name_(std::move(name)), nodes_(std::move(nodes)) {}

  const std::string& Name() const { return name_; }
  const TemplateNodes& Nodes() const { return nodes_; }

 private:
  std::string name_;
  TemplateNodes nodes_;
};

// A template's error: "index/index.html 第 3 行：<reason>", or without the line when it is 0 (the
// whole file or folder); its position is the line.
Error TemplateFileError(std::string_view file, std::size_t line, std::string_view reason);

// Parses text; actions are "<open>.name<close>", "<open>if .name<close>", "<open>else<close>" and
// "<open>end<close>". Values in spots that cannot be made safe are errors naming the line.
std::expected<Template, Error> ParseTemplate(std::string_view name, std::string_view text,
                                             std::string_view open = "<<<", std::string_view close = ">>>",
                                             TemplateStart start = TemplateStart::kHtml);

// Fills the template; a missing value inserts the empty string escaped for its spot.
std::expected<std::string, Error> Render(const Template& parsed, const TemplateData& data);

}  // namespace brindle::platform::templates
