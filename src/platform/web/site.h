#pragma once

#include <filesystem>
#include <string_view>

#include "platform/templates/template_set.h"
#include "platform/web/context.h"
#include "platform/web/endpoints.h"
#include "platform/web/reply.h"
#include "platform/web/routes.h"
#include "platform/web/static_path.h"

namespace brindle::platform::web {

// One parsed request, as the site sees it.
struct Request {
  std::string_view method;
  std::string_view target;  // as sent: "/index/acl?x=1", or an absolute URL
  HeaderLookup header;      // a header's value by name (any case), empty when absent
  EndpointsLookup endpoints = {};  // the connection's ends; none in tests without a connection
};

// Everything that decides an answer, without any networking: unknown methods, static files,
// routing to actions, error pages. Safe to call from many threads at once.
class Site {
 public:
  Site(const Routes& routes, TemplateSet templates, std::filesystem::path working_dir,
       PathRules rules = NativePathRules());

  Reply Serve(const Request& request) const;

 private:
  Reply RunAction(const Action& action, const Request& request, std::string_view pattern) const;

  const Routes& routes_;
  TemplateSet templates_;
  std::filesystem::path working_dir_;
  PathRules rules_;
};

}  // namespace brindle::platform::web
