#include "agent/start_up.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "agent/addresses.h"
#include "agent/identity.h"
#include "agent/runtime_dir.h"
#include "platform/http/ip_address.h"
#include "platform/log/logger.h"
#include "platform/sys/files/path.h"
#include "platform/sys/process/process.h"
#include "platform/sys/process/standard_error.h"
#include "platform/templates/template_set.h"
#include "platform/web/listen_address.h"
#include "platform/web/server.h"
#include "platform/web/site.h"

namespace brindle::agent {
namespace {

namespace config = platform::config;
namespace log = platform::log;
namespace web = platform::web;

// The logging step.
void SetUpLogging(const config::Config& settings) {
  std::string path = settings.String("log_path");
  // The default path is the program's own: its folder is made again whenever it goes missing,
  // whatever separator the platform joins it with.
  const log::LogFolder folder = path.empty() ? log::LogFolder::kOwned : log::LogFolder::kConfigured;
  if (path.empty()) path = LogFileName();
  const std::string level_text = settings.String("log_level");
  int64_t days = settings.Int("system_log_saveday").value_or(0);
  if (days < 1) days = 7;
  // 1024 MiB when absent, below 1 or not a number.
  const uint64_t max_total_bytes = log::TotalBytesFromMebibytes(settings.Int("system_log_maxsize").value_or(0));

  log::Logger& logger = log::Default();
  logger.AddFileOutput(path, days, folder, {.max_total_bytes = max_total_bytes});
  const int64_t level = level_text.empty() ? 0 : config::ParseInt(level_text).value_or(0);
  logger.SetLevel(static_cast<int>(std::clamp<int64_t>(level, -1, 1000)));
  logger.EnableQueue();
}

// The routes, and with them the reset_from list, are made before the command word is read and so
// before the log has its file: the list is read again here, once, to tell the operator.
void ReportBadResetFrom(const config::Config& settings) {
  if (const auto networks = platform::http::ParseNetworkList(settings.String("reset_from")); !networks) {
    log::Error("reset_from 设置有误，只有本机可以重置令牌：{}", networks.error().message);
  }
}

// The refresher step: one refresher when the MC settings are complete, none otherwise.
void StartRefresher(const config::Config& settings, const std::string& root, std::string token,
                    KeyRefresherSlot& slot) {
  std::string mc_addr = settings.String("mcaddr");
  std::string mc_secret = settings.String("mcsecret");
  std::string mc_api = settings.String("mcapi");
  if (mc_addr.empty() || mc_secret.empty() || mc_api.empty()) {
    log::Error("请配置mc地址、密钥、API地址后再重启服务");
    return;
  }
  auto refresher =
      KeyRefresher::New(std::move(token), std::move(mc_addr), std::move(mc_secret), std::move(mc_api),
                        {.root = root, .memo = settings.String("memo"), .http_port = settings.String("HttpPort")});
  slot.Set(refresher);
  refresher->Run();
}

// Ends the process when the deployed templates are broken: a status page or ACL script that
// fails on every request is worse than an agent that refuses to start and says why.
[[noreturn]] void ExitOnTemplateError(const platform::Error& error) {
  log::Critical("模板有误，代理程序退出：{}", error.message);
  log::Default().Flush();
  platform::sys::WriteStandardError(fmt::format("模板有误，代理程序退出：{}\n", error.message));
  platform::sys::RestoreConsole();
  platform::sys::EndProcess(1);
}

// The web step: serves until the process ends; returns only when the server cannot listen.
void ServeWeb(const config::Config& settings, const web::Routes& routes, const std::string& root) {
  // A views folder that cannot be named is as good as a missing one: no templates.
  const auto views = platform::sys::PathFromUtf8(JoinPath(root, kViewsFolder));
  auto templates = platform::templates::TemplateSet::Load(views.value_or(std::filesystem::path()), "<<<", ">>>");
  if (!templates) ExitOnTemplateError(templates.error());

  const auto address = web::ChooseListenAddress(settings.String("HTTPAddr"), settings.Int("HttpPort"));
  if (!address) {
    log::Critical("Web 服务器无法启动，代理程序继续运行但不提供网页：{}", address.error());
    return;
  }
  std::error_code no_directory;
  const web::Site site(routes, std::move(*templates), std::filesystem::current_path(no_directory));
  auto server = web::Server::Listen(*address, site);
  if (!server) {
    log::Critical("Web 服务器无法启动，代理程序继续运行但不提供网页：{}", server.error());
    return;
  }
  log::Informational("Web 服务器已开始监听 {}", web::Describe(*address));
  (*server)->Run();
}

}  // namespace

void RunStartUpSequence(const config::Config& settings, const web::Routes& routes, KeyRefresherSlot& refresher) {
  SetUpLogging(settings);
  ReportBadResetFrom(settings);
  const std::string root = RootPath();
  std::string token = TokenStep(root);
  AddressStep(root, settings.String("HttpPort"));
  StartRefresher(settings, root, std::move(token), refresher);
  ServeWeb(settings, routes, root);
}

}  // namespace brindle::agent
