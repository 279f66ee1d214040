#include "platform/web/site.h"

#include <exception>

#include "platform/log/logger.h"
#include "platform/text/ascii.h"
#include "platform/web/context.h"
#include "platform/web/error_page.h"
#include "platform/web/message_framing.h"
#include "platform/web/path_clean.h"
#include "platform/web/router.h"
#include "platform/web/static_files.h"

namespace brindle::platform::web {
namespace {

// "GET, POST, ...": every method the router knows.
const std::string& AllowedMethods() {
  // Built on the first refused request; initialisation of a local static is thread-safe, which
  // Serve needs because it may run on several threads.
  static const std::string allowed = [] {
    std::string joined;
    for (const auto method : kKnownMethods) joined += (joined.empty() ? "" : ", ") + std::string(method);
    return joined;
  }();
  return allowed;
}

// The path of a request target, without its query; an absolute URL ("http://host/p?q") keeps its
// path.
std::string_view TargetPath(std::string_view target) {
  if (target.starts_with('/')) return target.substr(0, target.find('?'));  // the usual origin form
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text::EqualsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      const std::size_t path_start = target.find_first_of("/?");
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

Site::Site(const Routes& routes, TemplateSet templates, std::filesystem::path working_dir, PathRules rules)
    : routes_(routes), templates_(std::move(templates)), working_dir_(std::move(working_dir)), rules_(rules) {}

Reply Site::Serve(const Request& request) const {
  if (!IsKnownMethod(request.method)) {
    Reply refused = ErrorReply(405);
    refused.SetHeader("Allow", AllowedMethods());
    return refused;
  }
  const auto path = PercentDecodePath(TargetPath(request.target));
  if (!path) {
    Reply refused = ErrorReply(400);
    refused.close = true;  // a client that sends such a target is not worth keeping
    return refused;
  }

  if (MayBeStaticFile(request.method, *path)) {
    const FileRequest file_request{.method = request.method,
                                   .path = *path,
                                   .if_modified_since = request.header("If-Modified-Since"),
                                   .range = request.header("Range"),
                                   .if_range = request.header("If-Range")};
    if (auto file = ServeStaticFile(working_dir_, file_request, rules_)) return std::move(*file);
  }

  const auto match = routes_.router().Match(*path);
  if (!match) return ErrorReply(404);
  const Action* action = routes_.Find(match->action);
  if (action == nullptr) return ErrorReply(404);
  // An absolute-form target names the host itself, and every check sees that host instead of
  // the Host field's.
  if (const auto authority = AbsoluteFormAuthority(request.target)) {
    const Request addressed{.method = request.method,
                            .target = request.target,
                            .header =
                                [&request, host = *authority](std::string_view name) {
                                  return text::EqualsIgnoringCase(name, "Host") ? host : request.header(name);
                                },
                            .endpoints = request.endpoints};
    return RunAction(*action, addressed, match->pattern);
  }
  return RunAction(*action, request, match->pattern);
}

Reply Site::RunAction(const Action& action, const Request& request, std::string_view pattern) const {
  Reply reply;  // the one object returned on every path, so that it is built in place
  Context context(request.method, request.header, pattern, templates_, reply, request.endpoints);
  try {
    action(context);
  } catch (const std::exception& fault) {
    log::Critical("处理 {} 的 Web 动作出错：{}", pattern, fault.what());
    reply = Reply{};
    reply.status = 500;
    return reply;
  }
  if (!reply.body.empty() && !reply.FindHeader("Content-Type")) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
  }
  return reply;
}

}  // namespace brindle::platform::web
