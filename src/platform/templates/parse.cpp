#include <optional>

#include "platform/templates/template.h"
#include "platform/text/ascii.h"

namespace brindle::platform::templates {
namespace {

// ".name" with a non-empty name of letters, digits and underscores; yields the name.
std::optional<std::string> ValueName(std::string_view field) {
  if (field.size() < 2 || field.front() != '.') return std::nullopt;
  for (const char c : field.substr(1)) {
    const bool ok = text::IsAsciiAlnum(c) || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(field.substr(1));
}

class Parser {
 public:
  Parser(std::string_view file, std::string_view text, std::string_view open, std::string_view close,
         TemplateStart start)
      : file_(file), text_(text), open_(open), close_(close), context_(StartingContext(start)) {}

  std::expected<TemplateNodes, Error> Parse() {
    TemplateNodes nodes;
    auto stop = ParseList(nodes, 0);
    if (!stop) return std::unexpected(stop.error());
    return nodes;
  }

 private:
  enum class Stop { kEndOfText, kElse, kEnd };

  Error Fail(std::size_t line, std::string_view reason) const { return TemplateFileError(file_, line, reason); }

  // Feeds template text to the HTML context, counting lines for error reports.
  std::expected<void, Error> Scan(std::string_view chunk) {
    for (const char c : chunk) {
      if (auto moved = AdvanceContext(context_, c); !moved) return std::unexpected(Fail(line_, moved.error().message));
      if (c == '\n') ++line_;
    }
    return {};
  }

  std::expected<Stop, Error> ParseList(TemplateNodes& nodes, int depth) {
    while (true) {
      const std::size_t open_at = text_.find(open_, pos_);
      const std::string_view chunk =
          text_.substr(pos_, open_at == std::string_view::npos ? std::string_view::npos : open_at - pos_);
      if (auto scanned = Scan(chunk); !scanned) return std::unexpected(scanned.error());
      if (!chunk.empty()) nodes.push_back(TemplateNode{TextNode{std::string(chunk)}});
      if (open_at == std::string_view::npos) {
        pos_ = text_.size();
        return Stop::kEndOfText;
      }
      const std::size_t action_line = line_;
      const std::size_t close_at = text_.find(close_, open_at + open_.size());
      if (close_at == std::string_view::npos)
        return std::unexpected(Fail(action_line, "动作缺少结束分隔符 " + std::string(close_)));
      const std::string_view inside = text_.substr(open_at + open_.size(), close_at - open_at - open_.size());
      for (const char c : inside) line_ += c == '\n' ? 1 : 0;
      pos_ = close_at + close_.size();
      const std::string_view action = text::Trim(inside, text::kSpaceTabAndLineEnds);

      if (auto name = ValueName(action)) {
        auto escaping = EscapingForValue(context_);
        if (!escaping) return std::unexpected(Fail(action_line, escaping.error().message));
        nodes.push_back(TemplateNode{ValueNode{std::move(*name), *escaping}});
      } else if (action.starts_with("if") && action.size() > 2 && text::IsSpaceTabOrLineEnd(action[2])) {
        auto condition = ValueName(text::Trim(action.substr(2), text::kSpaceTabAndLineEnds));
        if (!condition) return std::unexpected(Fail(action_line, "if 后面应是一个值名，如 .name"));
        auto parsed = ParseIf(std::move(*condition), action_line, depth);
        if (!parsed) return std::unexpected(parsed.error());
        nodes.push_back(TemplateNode{std::move(*parsed)});
      } else if (action == "else" || action == "end") {
        if (depth == 0) return std::unexpected(Fail(action_line, std::string(action) + " 前面没有对应的 if"));
        return action == "else" ? Stop::kElse : Stop::kEnd;
      } else {
        return std::unexpected(Fail(action_line, "未知的动作 '" + std::string(action) + "'"));
      }
    }
  }

  // Both branches must leave the HTML context alike, or text after 'end' would be read two ways.
  std::expected<IfNode, Error> ParseIf(std::string condition, std::size_t if_line, int depth) {
    IfNode node{std::move(condition), {}, {}};
    const HtmlContext before = context_;
    auto stop = ParseList(node.then_nodes, depth + 1);
    if (!stop) return std::unexpected(stop.error());
    const HtmlContext after_then = context_;
    HtmlContext after_else = before;
    if (*stop == Stop::kElse) {
      context_ = before;
      stop = ParseList(node.else_nodes, depth + 1);
      if (!stop) return std::unexpected(stop.error());
      if (*stop == Stop::kElse) return std::unexpected(Fail(line_, "同一个 if 中有第二个 else"));
      after_else = context_;
    }
    if (*stop == Stop::kEndOfText) return std::unexpected(Fail(if_line, "if 缺少对应的 end"));
    if (!(after_then == after_else)) {
      return std::unexpected(Fail(line_, "if 的各个分支结束时处在不同的 HTML 上下文中"));
    }
    context_ = after_then;
    return node;
  }

  std::string file_;
  std::string_view text_;
  std::string_view open_;
  std::string_view close_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  HtmlContext context_;
};

}  // namespace

Error TemplateFileError(std::string_view file, std::size_t line, std::string_view reason) {
  std::string message(file);
  if (line > 0) message += " 第 " + std::to_string(line) + " 行";
  message += "：";
  message += reason;
  return Error{std::move(message), ErrorKind::kGeneral, line};
}

std::expected<Template, Error> ParseTemplate(std::string_view name, std::string_view text, std::string_view open,
                                             std::string_view close, TemplateStart start) {
  if (open.empty() || close.empty()) return std::unexpected(TemplateFileError(name, 0, "模板分隔符为空"));
  auto nodes = Parser(name, text, open, close, start).Parse();
  if (!nodes) return std::unexpected(nodes.error());
  return Template(std::string(name), std::move(*nodes));
}

}  // namespace brindle::platform::templates
