#include "platform/web/context.h"

#include "platform/log/logger.h"
#include "platform/text/ascii.h"
#include "platform/templates/template_set.h"

namespace brindle::platform::web {

namespace {

// Upper case at the start and after each "-", lower case elsewhere.
char CanonicalHeaderChar(char c, bool start) { return start ? text::ToUpperAscii(c) : text::ToLowerAscii(c); }

bool IsCanonicalHeaderName(std::string_view name) {
  bool start = true;
  for (const char c : name) {
    if (c != CanonicalHeaderChar(c, start)) return false;
    start = c == '-';
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  bool start = true;
  for (char& c : canonical) {
    c = CanonicalHeaderChar(c, start);
    start = c == '-';
  }
  return canonical;
}

}  // namespace

Context::Context(std::string_view method, HeaderLookup headers, std::string_view router_pattern,
                 const TemplateSet& templates, Reply& reply, EndpointsLookup endpoints)
    : method_(method),
      headers_(std::move(headers)),
      endpoints_(std::move(endpoints)),
      templates_(templates),
      router_pattern_(router_pattern),
      reply_(reply) {}

TemplateData& Context::Data() {
  // Added on first use: most answers (JSON, empty scripts) never render a template.
  if (!pattern_added_) {
    data_["RouterPattern"] = std::string(router_pattern_);
    pattern_added_ = true;
  }
  return data_;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (IsCanonicalHeaderName(name)) return reply_.SetHeader(name, value);
  reply_.SetHeader(CanonicalHeaderName(name), value);
}

void Context::Render(std::string_view name) {
  auto page = templates_.Render(name, Data());
  reply_.body.clear();
  if (!page) {
    if (page.error().kind == ErrorKind::kNoSuchTemplate) {
      reply_.status = 500;
      return;
    }
    log::Error("模板 {} 渲染失败，页面正文为空：{}", name, page.error());
    reply_.SetHeader("Content-Type", "text/html; charset=utf-8");
    return;
  }
  reply_.SetHeader("Content-Type", "text/html; charset=utf-8");
  reply_.body = std::move(*page);
}

}  // namespace brindle::platform::web
