#include "agent/web_actions.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "agent/identity.h"
#include "agent/key_refresher.h"
#include "agent/runtime_dir.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "platform/sys/files/file.h"
#include "platform/sys/network/network.h"

namespace brindle::agent {
namespace {

namespace json = platform::json;
namespace log = platform::log;

// The last answer body one thread built for a hot route, with what it was built from: the
// refresher's generation (unique in the process, 0 before the first build) and, for the script,
// the route pattern its template may show.
struct CachedBody {
  std::uint64_t generation = 0;
  std::string pattern;
  std::string body;
};

JsonReply AclReply(std::string key, std::string token) {
  return {
      .code = 200,
      .msg = {},
      .data = std::vector<std::pair<std::string, std::string>>{{"acl", std::move(key)}, {"token", std::move(token)}},
      .count = 0};
}

// The key and the token must not stay in a browser's cache, and the pages and JSON are never to
// be read as another type. The script is left sniffable: it is labelled text/html, and browsers
// refuse to run a script of that type once told not to sniff.
constexpr std::string_view kNoStore = "Cache-Control: no-store\r\n";
constexpr std::string_view kJsonHeaders =
    "Content-Type: application/json\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
constexpr std::string_view kScriptHeaders = "Cache-Control: no-store\r\nContent-Type: text/html; charset=utf-8\r\n";
constexpr std::string_view kStatusPageHeaders =
    "Cache-Control: no-store\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";

ResetRequest ResetRequestOf(const platform::web::Context& context) {
  const platform::web::Endpoints ends = context.ConnectionEnds();
  return {.peer = ends.peer,
          .local_port = ends.local_port,
          .upgrade = context.Header("Upgrade"),
          .origin = context.Header("Origin"),
          .sec_fetch_site = context.Header("Sec-Fetch-Site"),
          .sec_fetch_mode = context.Header("Sec-Fetch-Mode"),
          .sec_fetch_dest = context.Header("Sec-Fetch-Dest"),
          .host = context.Header("Host")};
}

}  // namespace

std::string ToJson(const JsonReply& reply) {
  // Written straight into one string: this is the body of every JSON answer the agent serves.
  std::size_t size = 64 + reply.msg.size();
  if (reply.data) {
    for (const auto& [name, value] : *reply.data) size += name.size() + value.size() + 6;
  }
  std::string text;
  text.reserve(size);
  text += R"({"code":)";
  const fmt::format_int code(reply.code);
  text.append(code.data(), code.size());
  text += R"(,"msg":)";
  json::AppendQuoted(text, reply.msg);
  text += R"(,"data":)";
  if (reply.data) {
    text += '{';
    for (const auto& [name, value] : *reply.data) {
      if (text.back() != '{') text += ',';
      json::AppendQuoted(text, name);
      text += ':';
      json::AppendQuoted(text, value);
    }
    text += '}';
  } else {
    text += "null";
  }
  text += R"(,"count":)";
  const fmt::format_int count(reply.count);
  text.append(count.data(), count.size());
  text += '}';
  return text;
}

WebActions::WebActions(std::string root, std::string memo, const KeyRefresherSlot& refresher,
                       std::vector<platform::http::IpNetwork> reset_from)
    : root_(std::move(root)),
      memo_(std::move(memo)),
      refresher_(refresher),
      reset_guard_(std::move(reset_from), platform::sys::MachineHostNames()) {}

std::string WebActions::RuntimeFile(std::string_view name) const {
  return platform::sys::ReadFile(JoinPath(root_, name)).value_or("");
}

// The live log grows to 256 MiB before it rotates, and any page can make the agent log lines, so
// the page carries only its last whole lines, after a line that says where the rest is.
std::string WebActions::LogTail() const {
  auto tail = platform::sys::ReadFileTail(JoinPath(root_, kLogFile), kLogTailBytes);
  if (!tail) return {};
  if (!tail->cut) return std::move(tail->text);
  return std::string(kEarlierLogNote) + "\n" + tail->text;
}

void WebActions::Index(Context& context) const {
  auto& data = context.Data();
  // The one place that reads runtime/token while the agent runs: the page shows the token the
  // next start will use, while /index/acl and /acl.js hand out the refresher's, the one the MC was
  // last given. They differ only when the file was edited or deleted by hand, or could not be
  // written at start-up; a reset writes the file first and the refresher's copy only after that.
  data["token"] = RuntimeFile(kTokenFile);
  data["memo"] = memo_;
  data["logs"] = LogTail();
  data["addr"] = RuntimeFile(kAddressFile);
  if (refresher_.Get()) data["servstart"] = true;
  // The page shows the token and holds the reset button: no cache keeps it, and no other page
  // may frame it to lure a click.
  context.AddHeaderLines(kStatusPageHeaders);
  context.Render("index/index.html");
}

// The script and the JSON change only with the key and the token (the templates are read once at
// start), so each I/O thread keeps the last body it built and rebuilds it only when the
// refresher's generation has moved.
void WebActions::Js(Context& context) const {
  const KeyRefresher* refresher = refresher_.Current();
  if (!refresher) return context.AddHeaderLines(kNoStore);  // 200, empty, no type: nothing to hand out yet
  thread_local CachedBody cache;
  const std::uint64_t generation = refresher->Generation();
  const std::string_view pattern = context.RouterPattern();
  if (generation != cache.generation || pattern != cache.pattern) {
    KeyAndToken values = refresher->Snapshot();
    // An empty cached body stands for "no key yet"; a failed render is not kept, so it is logged
    // again on every request as before.
    if (!values.key.empty()) {
      context.AddHeaderLines(kNoStore);
      context.Data()["token"] = std::move(values.token);
      context.Data()["acl"] = std::move(values.key);
      context.Render("index/js.html");
      const platform::web::Reply& rendered = context.reply();
      if (rendered.status != 200 || rendered.body.empty()) return;
      cache.body = rendered.body;
    } else {
      context.AddHeaderLines(kNoStore);
      cache.body.clear();
    }
    cache.pattern = pattern;
    cache.generation = values.generation;
    return;
  }
  if (cache.body.empty()) return context.AddHeaderLines(kNoStore);
  context.AddHeaderLines(kScriptHeaders);
  context.Write(cache.body);
}

void WebActions::Acl(Context& context) const {
  context.AddHeaderLines(kJsonHeaders);
  const KeyRefresher* refresher = refresher_.Current();
  if (!refresher) {
    context.Write(ToJson(AclReply({}, {})));
    return;
  }
  thread_local CachedBody cache;
  if (refresher->Generation() != cache.generation) {
    KeyAndToken values = refresher->Snapshot();
    cache.body = ToJson(AclReply(std::move(values.key), std::move(values.token)));
    cache.generation = values.generation;
  }
  context.Write(cache.body);
}

void WebActions::Reset(Context& context) const {
  const ResetRequest request = ResetRequestOf(context);
  if (const auto refusal = reset_guard_.Check(request)) return RefuseReset(context, *refusal, request);
  const std::string token = GetMachineCode();
  if (auto written = platform::sys::WriteFileAtomically(JoinPath(root_, kTokenFile), token, kRuntimeFileMode);
      !written) {
    Return(context, {.code = 100, .msg = fmt::format("操作失败：{}", written.error().message), .data = {}, .count = 0});
    return;
  }
  if (const auto refresher = refresher_.Get()) refresher->SetToken(token);
  log::Informational("令牌已重置，请求来自 {}", PeerText(request.peer));
  Return(context, {.code = 200, .msg = {}, .data = {}, .count = 0});
}

// Worth the operator's notice: a page the user opened, a link or another host tried to change the
// machine's token.
void WebActions::RefuseReset(Context& context, ResetRefusal refusal, const ResetRequest& request) const {
  if (const auto left_out = refusal_log_[static_cast<std::size_t>(refusal)].Admit(std::chrono::steady_clock::now())) {
    if (*left_out == 0) {
      log::Warning("{}", RefusalText(refusal, request));
    } else {
      log::Warning("{}；此前另有 {} 次同类拒绝未记录", RefusalText(refusal, request), *left_out);
    }
  }
  context.SetStatus(403);
  Return(context,
         {.code = 100,
          .msg = fmt::format("操作失败：重置令牌只能在本机的状态页上操作，请在本机浏览器打开 http://127.0.0.1:{0}/ 或 "
                             "http://localhost:{0}/",
                             request.local_port),
          .data = {},
          .count = 0});
}

void WebActions::Test(Context& context) const { context.Write(kProbeText); }

void WebActions::Return(Context& context, const JsonReply& value) {
  context.AddHeaderLines(kJsonHeaders);
  context.Write(ToJson(value));
}

void AddRoutes(platform::web::Routes& routes, std::shared_ptr<const WebActions> actions) {
  using Context = platform::web::Context;
  const auto bind = [actions](void (WebActions::*action)(Context&) const) {
    return [actions, action](Context& context) { (actions.get()->*action)(context); };
  };
  routes.AddFixed("/", "Index", bind(&WebActions::Index));
  routes.AddFixed("/acl.js", "Js", bind(&WebActions::Js));
  routes.AddController("/", "Index",
                       {{"Index", bind(&WebActions::Index)},
                        {"Js", bind(&WebActions::Js)},
                        {"Acl", bind(&WebActions::Acl)},
                        {"Reset", bind(&WebActions::Reset)},
                        {"Test", bind(&WebActions::Test)}});
}

}  // namespace brindle::agent
