// The template engine against hostile values and hostile templates. The input gives a value and,
// after it, a template text. The value is rendered into a fixed set of templates (one per spot a
// value can stand in), into the agent's own views, and into the input's template when that
// parses. The rendered document is then read again by the engine's own HTML/JS scanner: every
// value must leave the scanner exactly where it found it (same element, attribute, quote, script
// string), the text around it must come out unchanged, and each value must decode back to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "platform/templates/template.h"

namespace {

namespace templates = brindle::platform::templates;
using brindle::fuzz::Shown;
using templates::EscapeMode;
using templates::HtmlState;
using templates::JsState;
using templates::Placement;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Fixed {
  std::string name;
  templates::Template parsed;
  templates::TemplateStart start;
};

std::vector<Fixed> FixedTemplates() {
  struct Source {
    std::string_view text;
    templates::TemplateStart start = templates::TemplateStart::kHtml;
  };
  static constexpr Source kSources[] = {
      {"<p>before <<<.v>>> after</p><b>bold</b>"},
      {"<title><<<.v>>></title><p>x</p>"},
      {"<textarea><<<.v>>></textarea>"},
      {"<xmp><<<.v>>></xmp><p>x</p>"},
      {"<noscript><<<.v>>></noscript>"},
      {"<a title=\"<<<.v>>>\" id=a>x</a>"},
      {"<a title='<<<.v>>>' id=a>x</a>"},
      {"<a title=<<<.v>>> id=a>x</a>"},
      {"<a title=x<<<.v>>>y id=a>x</a>"},
      {"<input value=<<<.v>>>><p>x</p>"},
      {"<a href=\"<<<.v>>>\">x</a>"},
      {"<a href='<<<.v>>>/page'>x</a>"},
      {"<a href=<<<.v>>>>x</a>"},
      {"<a href=\"/search?q=<<<.v>>>&amp;n=1\">x</a>"},
      {"<img src=/i?<<<.v>>> alt=x>"},
      {"<script>var x = <<<.v>>>; var y = 1 / 2;</script><p>x</p>"},
      {"<script>var s = \"<<<.v>>>\"; f(\"</p>\");</script>"},
      {"<script>var s = '<<<.v>>>';</script>"},
      {"<script>var s = `a<<<.v>>>b`;</script>"},
      {"<script>var s = `${ \"<<<.v>>>\" }`;</script>"},
      {"<script>if (a) { f(<<<.v>>>) } /re/.test(x)</script>"},
      {"<button onclick=\"f(<<<.v>>>)\">x</button>"},
      {"<button onclick='f(\"<<<.v>>>\")'>x</button>"},
      {"<button onclick=\"f('<<<.v>>>')\">x</button>"},
      {"<button onclick=f(<<<.v>>>)>x</button>"},
      {"<p><<<if .v>>><b><<<.v>>></b><<<else>>><i>none</i><<<end>>></p>"},
      {"var acl = { acl: <<<.v>>>, token: <<<.v>>> };", templates::TemplateStart::kScript},
      {"var s = \"<<<.v>>>\"; // a comment\nvar t = '<<<.v>>>';", templates::TemplateStart::kScript},
  };
  std::vector<Fixed> fixed;
  for (const auto& source : kSources) {
    auto parsed = templates::ParseTemplate("fixed", source.text, "<<<", ">>>", source.start);
    FUZZ_CHECK(parsed.has_value(), "fixed template does not parse: " + std::string(source.text) + ": " +
                                       (parsed ? "" : parsed.error().message));
    fixed.push_back({std::string(source.text), std::move(*parsed), source.start});
  }
  // The agent's own views, as deployed.
  for (const std::string_view view : {"views/index/index.html", "views/index/js.html"}) {
    std::ifstream file(std::string(BRINDLE_SOURCE_DIR) + "/" + std::string(view), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = templates::ParseTemplate(view, text.str());
    FUZZ_CHECK(parsed.has_value(), "view does not parse: " + std::string(view));
    fixed.push_back({std::string(view), std::move(*parsed), templates::TemplateStart::kHtml});
  }
  return fixed;
}

// The valid UTF-8 sequence at the start of text, or 0 bytes when there is none.
std::size_t SequenceLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = at(0);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length == 0 || length > text.size()) return 0;
  uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (at(i) & 0x3Fu);
  }
  static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The value as a reader of the escaped text sees it: invalid UTF-8 bytes become U+FFFD each.
std::string Repaired(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    out += length == 0 ? kReplacement : text.substr(0, length);
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Character references as the HTML escaper writes them; a bare '&' would be a finding.
std::string HtmlUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semicolon = text.find(';', i);
    FUZZ_CHECK(semicolon != std::string_view::npos, "bare '&' in an escaped value: " + Shown(text));
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name.starts_with('#') && name.size() > 1 &&
             name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      AppendUtf8(out, static_cast<uint32_t>(std::stoul(std::string(name.substr(1)))));
    } else {
      FUZZ_CHECK(false, "unknown reference in an escaped value: " + Shown(text));
    }
    i = semicolon;
  }
  return out;
}

// The body of a JS string literal as the escaper writes it.
std::string JsUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      FUZZ_CHECK(text[i] != '"' && text[i] != '\'' && text[i] != '`' && text[i] != '<' && text[i] != '$',
                 "raw quote, '<' or '$' in a JS string: " + Shown(text));
      out += text[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < text.size(), "JS string ends in a backslash: " + Shown(text));
    const char kind = text[++i];
    switch (kind) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '\\':
      case '/': out += kind; break;
      case 'u': {
        FUZZ_CHECK(i + 4 < text.size(), "short \\u escape: " + Shown(text));
        uint32_t code = 0;
        for (int k = 1; k <= 4; ++k) {
          const int digit = Hex(text[i + static_cast<std::size_t>(k)]);
          FUZZ_CHECK(digit >= 0, "bad \\u escape: " + Shown(text));
          code = code * 16 + static_cast<uint32_t>(digit);
        }
        AppendUtf8(out, code);
        i += 4;
        break;
      }
      default: FUZZ_CHECK(false, "unknown JS escape: " + Shown(text));
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      FUZZ_CHECK(i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0,
                 "bad escape in URL: " + Shown(text));
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether a browser would run this URL under a scheme other than http, https or mailto.
bool SchemeIsSafe(std::string_view url) {
  std::string cleaned;
  bool leading = true;
  for (const char c : url) {
    if (leading && static_cast<unsigned char>(c) <= 0x20) continue;
    leading = false;
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::size_t end = cleaned.find_first_of(":/?#");
  if (end == std::string::npos || cleaned[end] != ':') return true;
  std::string scheme = cleaned.substr(0, end);
  for (auto& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool IsUrlByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!#$&()*+,/:;=?@[]%").find(c) != std::string_view::npos;
}

// What a value's insertion must not change in the scanner's reading of the document.
auto Structure(const templates::HtmlContext& c) {
  return std::tie(c.state, c.end_tag, c.tag, c.attr, c.attr_kind, c.quote, c.js, c.js_escape, c.js_braces, c.end_match,
                  c.entity);
}

void CheckValue(templates::HtmlContext& context, std::string_view piece, const templates::Escaping& escaping,
                std::string_view value, std::string_view label) {
  const std::string where = std::string(label) + ": value " + Shown(value) + " written as " + Shown(piece);
  if (context.state == HtmlState::kBeforeValue && piece == "\"\"") {
    for (const char c : piece) FUZZ_CHECK(templates::AdvanceContext(context, c).has_value(), where);
    FUZZ_CHECK(context.state == HtmlState::kInTag, "empty unquoted value did not end the attribute: " + where);
    FUZZ_CHECK(value.empty(), "non-empty value written as \"\": " + where);
    return;
  }
  templates::HtmlContext before = context;
  if (before.state == HtmlState::kBeforeValue) {
    // The first byte of an unquoted value starts the value, as the parser assumed.
    before.state = HtmlState::kAttrValue;
    before.quote = templates::AttrQuote::kNone;
  }
  const bool js = escaping.mode == EscapeMode::kJsValue || escaping.mode == EscapeMode::kJsString;
  int js_changes = 0;
  JsState js_now = before.js;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    FUZZ_CHECK(templates::AdvanceContext(context, piece[i]).has_value(), "scanner refused a value: " + where);
    FUZZ_CHECK(context.state == before.state && context.quote == before.quote && context.end_match == 0,
               "value left its element or attribute: " + where);
    if (!js) continue;
    FUZZ_CHECK(context.js_braces == before.js_braces, "value changed the ${} nesting: " + where);
    if (context.js != js_now) ++js_changes, js_now = context.js;
    if (escaping.mode == EscapeMode::kJsString)
      FUZZ_CHECK(context.js == before.js, "value left its JS string: " + where);
    if (escaping.mode == EscapeMode::kJsValue) {
      FUZZ_CHECK(context.js == JsState::kCode || context.js == JsState::kDqString,
                 "value is not one string literal: " + where);
      FUZZ_CHECK(context.js == JsState::kDqString || i + 1 == piece.size() || js_changes == 0,
                 "value is more than one string literal: " + where);
    }
  }
  FUZZ_CHECK(Structure(context) == Structure(before), "value changed the document's structure: " + where);
  if (escaping.mode == EscapeMode::kJsValue) FUZZ_CHECK(js_changes == 2, "value is not one string literal: " + where);

  // Each value decodes back to itself.
  const std::string text = escaping.placement == Placement::kContent ? std::string(piece) : HtmlUnescape(piece);
  switch (escaping.mode) {
    case EscapeMode::kHtml: {
      std::string expected;
      for (const char c : value) expected += c == '\0' ? std::string(kReplacement) : std::string(1, c);
      FUZZ_CHECK(HtmlUnescape(piece) == expected, "HTML value does not read back: " + where);
      break;
    }
    case EscapeMode::kJsString:
      FUZZ_CHECK(JsUnescape(text) == Repaired(value), "JS string does not read back: " + where);
      break;
    case EscapeMode::kJsValue:
      FUZZ_CHECK(text.size() >= 2 && text.front() == '"' && text.back() == '"', "JS value is not a string: " + where);
      FUZZ_CHECK(JsUnescape(std::string_view(text).substr(1, text.size() - 2)) == Repaired(value),
                 "JS value does not read back: " + where);
      break;
    case EscapeMode::kUrlRest:
      for (const char c : text)
        FUZZ_CHECK(IsUrlByte(c), "URL part holds a raw " + Shown(std::string(1, c)) + ": " + where);
      FUZZ_CHECK(PercentDecode(text) == value, "URL part does not read back: " + where);
      break;
    case EscapeMode::kUrlStart:
      for (const char c : text) FUZZ_CHECK(IsUrlByte(c), "URL holds a raw " + Shown(std::string(1, c)) + ": " + where);
      (void)PercentDecode(text);
      FUZZ_CHECK(SchemeIsSafe(value) ? text != "#ZgotmplZ" || value == "#ZgotmplZ" : text == "#ZgotmplZ",
                 "URL scheme judged wrongly: " + where);
      break;
  }
}

struct Piece {
  std::string text;
  const templates::ValueNode* value = nullptr;
};

void CollectNames(const templates::TemplateNodes& nodes, templates::TemplateData& data, const std::string& value) {
  for (const auto& node : nodes) {
    if (const auto* slot = std::get_if<templates::ValueNode>(&node.node)) data[slot->name] = value;
    if (const auto* branch = std::get_if<templates::IfNode>(&node.node)) {
      data[branch->name] = value;
      CollectNames(branch->then_nodes, data, value);
      CollectNames(branch->else_nodes, data, value);
    }
  }
}

void CollectPieces(const templates::TemplateNodes& nodes, const templates::TemplateData& data,
                   std::vector<Piece>& pieces) {
  for (const auto& node : nodes) {
    if (const auto* text = std::get_if<templates::TextNode>(&node.node)) {
      pieces.push_back({text->text, nullptr});
    } else if (const auto* slot = std::get_if<templates::ValueNode>(&node.node)) {
      const templates::Template alone("slot", {node});
      pieces.push_back({templates::Render(alone, data).value(), slot});
    } else {
      const auto& branch = std::get<templates::IfNode>(node.node);
      const auto found = data.find(branch.name);
      const bool taken = found != data.end() && !std::get<std::string>(found->second).empty();
      CollectPieces(taken ? branch.then_nodes : branch.else_nodes, data, pieces);
    }
  }
}

void CheckTemplate(const templates::Template& parsed, templates::TemplateStart start, const std::string& value,
                   std::string_view label) {
  templates::TemplateData data;
  CollectNames(parsed.Nodes(), data, value);
  std::vector<Piece> pieces;
  CollectPieces(parsed.Nodes(), data, pieces);
  const auto rendered = templates::Render(parsed, data);
  FUZZ_CHECK(rendered.has_value(), "render failed");
  std::string joined;
  for (const auto& piece : pieces) joined += piece.text;
  FUZZ_CHECK(joined == *rendered, std::string(label) + ": the text around the values changed");

  templates::HtmlContext context = templates::StartingContext(start);
  for (const auto& piece : pieces) {
    if (piece.value != nullptr) {
      CheckValue(context, piece.text, piece.value->escaping, value, label);
      continue;
    }
    for (const char c : piece.text) {
      FUZZ_CHECK(templates::AdvanceContext(context, c).has_value(),
                 std::string(label) + ": template text reads differently after value " + Shown(value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::vector<Fixed> fixed = FixedTemplates();
  FuzzedDataProvider provider(data, size);
  const auto start = provider.ConsumeBool() ? templates::TemplateStart::kScript : templates::TemplateStart::kHtml;
  const std::string value = provider.ConsumeRandomLengthString(1024);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  for (const auto& one : fixed) CheckTemplate(one.parsed, one.start, value, one.name);
  if (auto parsed = templates::ParseTemplate("input", text, "<<<", ">>>", start)) {
    CheckTemplate(*parsed, start, value, "input template " + Shown(text));
  }
  return 0;
}
