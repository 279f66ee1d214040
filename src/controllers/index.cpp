#include "controllers/index.h"

#include <fmt/format.h>

#include "common/lib/tool/util.h"
#include "lib/dev.h"
#include "platform/sys/file.h"
#include "service/service.h"

namespace brindle::controllers {
namespace {

struct KeyAndToken {
  std::string key;
  std::string token;
};

KeyAndToken CurrentKeyAndToken() {
  const auto refresher = service::Current();
  if (!refresher) return {};
  return {refresher->GetAclKey(), refresher->GetToken()};
}

// A browser sends Sec-Fetch-Site with every request; "cross-site" and "same-site" mark a request
// made by a page of another origin, which must not be able to change the machine's token. Tools
// that send no such header, and the agent's own status page, are served.
bool IsForeignBrowserRequest(const Context& context) {
  const std::string_view site = context.Header("Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
}

}  // namespace

IndexController::IndexController(std::string root, std::string memo) : root_(std::move(root)), memo_(std::move(memo)) {}

std::string IndexController::RuntimeFile(std::string_view name) const {
  return tool::GetFileContents(tool::JoinPath(root_, "runtime/" + std::string(name))).value_or("");
}

// The live log grows to 256 MiB before it rotates, and any page can make the agent log lines, so
// the page carries only its last whole lines, after a line that says where the rest is.
std::string IndexController::LogTail() const {
  auto tail = platform::sys::ReadFileTail(tool::JoinPath(root_, "runtime/logs/system.log"), kLogTailBytes);
  if (!tail) return {};
  if (!tail->cut) return std::move(tail->text);
  return std::string(kEarlierLogNote) + "\n" + tail->text;
}

void IndexController::Index(Context& context) const {
  auto& data = context.Data();
  data["token"] = RuntimeFile("token");
  data["memo"] = memo_;
  data["logs"] = LogTail();
  data["addr"] = RuntimeFile("addr");
  if (service::Current()) data["servstart"] = true;
  context.Render("index/index.html");
}

void IndexController::Js(Context& context) const {
  auto [key, token] = CurrentKeyAndToken();
  if (key.empty()) return;  // 200 with an empty body and no type: nothing to hand out yet
  context.Data()["token"] = std::move(token);
  context.Data()["acl"] = std::move(key);
  context.Render("index/js.html");
}

void IndexController::Acl(Context& context) const {
  auto [key, token] = CurrentKeyAndToken();
  Return(context, {.Code = 200,
                   .Msg = {},
                   .Data = std::vector<std::pair<std::string, std::string>>{{"acl", std::move(key)},
                                                                            {"token", std::move(token)}},
                   .Count = 0});
}

void IndexController::Reset(Context& context) const {
  if (IsForeignBrowserRequest(context)) {
    context.SetStatus(403);
    Return(context, {.Code = 100, .Msg = "操作失败：request from another site refused", .Data = {}, .Count = 0});
    return;
  }
  const std::string token = lib::GetMachineCode();
  if (auto written = tool::PutFileContents(tool::JoinPath(root_, "runtime/token"), token); !written) {
    Return(context, {.Code = 100, .Msg = fmt::format("操作失败：{}", written.error().message), .Data = {}, .Count = 0});
    return;
  }
  if (const auto refresher = service::Current()) refresher->SetToken(token);
  Return(context, {.Code = 200, .Msg = {}, .Data = {}, .Count = 0});
}

void IndexController::Test(Context& context) const { context.Write(kProbeText); }

void IndexController::Return(Context& context, const structs::Ret& value) {
  context.SetHeader("Content-type", "application/json");
  context.Write(structs::ToJson(value));
}

}  // namespace brindle::controllers
