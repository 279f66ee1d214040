#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/templates/template.h"
#include "platform/web/endpoints.h"
#include "platform/web/reply.h"

namespace brindle::platform::templates {
class TemplateSet;
}  // namespace brindle::platform::templates

namespace brindle::platform::web {

// Pages are filled from the template library's data and set.
using templates::TemplateData;
using templates::TemplateSet;

using HeaderLookup = std::function<std::string_view(std::string_view name)>;

// What an action sees of one request and builds its answer in.
class Context {
 public:
  // The action's answer is built in reply, which must outlive the context.
  Context(std::string_view method, HeaderLookup headers, std::string_view router_pattern, const TemplateSet& templates,
          Reply& reply, EndpointsLookup endpoints = {});

  std::string_view Method() const { return method_; }
  // A request header's value by name, in any case; empty when absent.
  std::string_view Header(std::string_view name) const { return headers_ ? headers_(name) : std::string_view(); }
  // The connection's peer and local port; an unknown peer and port 0 without a connection.
  Endpoints ConnectionEnds() const { return endpoints_ ? endpoints_() : Endpoints{}; }

  // The matched route's pattern, which a template reads as "RouterPattern".
  std::string_view RouterPattern() const { return router_pattern_; }

  // The values a rendered template reads; "RouterPattern" is already there.
  TemplateData& Data();

  // Sets a reply header; the name is sent in its canonical form ("Content-type" as Content-Type).
  void SetHeader(std::string_view name, std::string_view value);
  // Adds fixed headers in their wire form, canonical names, none of them set before (see Reply).
  void AddHeaderLines(std::string_view lines) { reply_.AddHeaderLines(lines); }
  void SetStatus(int status) { reply_.status = status; }
  // Appends to the body; the server labels a body without a Content-Type as plain UTF-8 text.
  void Write(std::string_view body) { reply_.body.append(body); }

  // Renders the named template with Data() into the body as a UTF-8 HTML page. A template that
  // was never loaded answers 500 with an empty body; one that fails while it is filled answers
  // 200 with an empty body, and the failure is logged at error level.
  void Render(std::string_view name);

  // The answer as built so far.
  const Reply& reply() const { return reply_; }

 private:
  std::string_view method_;  // the request's, which outlives the context
  HeaderLookup headers_;
  EndpointsLookup endpoints_;
  const TemplateSet& templates_;
  std::string_view router_pattern_;  // the matched route's pattern, which outlives the request
  bool pattern_added_ = false;
  TemplateData data_;
  Reply& reply_;
};

}  // namespace brindle::platform::web
