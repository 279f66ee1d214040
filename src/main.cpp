// The entry point: loads the configuration, checks the command line, and hands the agent to the
// service layer, which runs it or performs one of the service commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/addresses.h"
#include "agent/identity.h"
#include "agent/key_refresher.h"
#include "agent/runtime_dir.h"
#include "agent/web_actions.h"
#include "platform/config/config.h"
#include "platform/http/ip_address.h"
#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/svc/service.h"
#include "platform/sys/files/path.h"
#include "platform/sys/process/event.h"
#include "platform/sys/process/process.h"
#include "platform/sys/process/standard_error.h"
#include "platform/templates/template_set.h"
#include "platform/text/ascii.h"
#include "platform/web/listen_address.h"
#include "platform/web/routes.h"
#include "platform/web/server.h"
#include "platform/web/site.h"

namespace brindle {
namespace {

namespace config = platform::config;
namespace log = platform::log;
namespace svc = platform::svc;
namespace text = platform::text;
namespace web = platform::web;
using platform::Error;

constexpr auto kStopLineGrace = std::chrono::seconds(5);

constexpr std::string_view kUsage =
    "用法：brindle [命令]\n"
    "  brindle              运行代理程序：由服务管理器启动时作为服务运行，否则在前台运行，按 Ctrl+C 停止\n"
    "  brindle service      同上\n"
    "  brindle install      把本程序安装为 Windows 服务 Brindle（需要管理员权限）\n"
    "  brindle uninstall    删除 Windows 服务 Brindle\n"
    "  brindle start        启动已安装的服务\n"
    "  brindle stop         停止正在运行的服务\n"
    "本程序没有命令行选项；设置写在 conf 文件夹中的 app.conf 里\n";

bool IsFalse(std::string_view text) {
  const std::string lower = text::ToLowerAscii(text);
  return lower == "0" || lower == "f" || lower == "false" || lower == "n" || lower == "no" || lower == "off";
}

void ConfigureLogOutputs(const config::Config& settings) {
  log::Logger& logger = log::Default();
  logger.SetConsole(settings.FromFile());
  logger.SetSourcePosition(settings.FromFile() && !IsFalse(settings.String("FileLineNum")));
}

// The logging step of start-up.
void SetUpLogging(const config::Config& settings) {
  std::string path = settings.String("log_path");
  // The default path is the program's own: its folder is made again whenever it goes missing,
  // whatever separator the platform joins it with.
  const log::LogFolder folder = path.empty() ? log::LogFolder::kOwned : log::LogFolder::kConfigured;
  if (path.empty()) path = agent::LogFileName();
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

// The refresher step: one refresher when the MC settings are complete, none otherwise.
void StartRefresher(const config::Config& settings, const std::string& root, std::string token, std::string mc_addr,
                    std::string mc_secret, std::string mc_api, agent::KeyRefresherSlot& slot) {
  if (mc_addr.empty() || mc_secret.empty() || mc_api.empty()) {
    log::Error("请配置mc地址、密钥、API地址后再重启服务");
    return;
  }
  auto refresher = agent::KeyRefresher::New(
      std::move(token), std::move(mc_addr), std::move(mc_secret), std::move(mc_api),
      {.root = root, .memo = settings.String("memo"), .http_port = settings.String("HttpPort")});
  slot.Set(refresher);
  refresher->Run();
}

// Ends the process when the deployed templates are broken: a status page or ACL script that
// fails on every request is worse than an agent that refuses to start and says why.
[[noreturn]] void ExitOnTemplateError(const platform::templates::TemplateError& error) {
  const std::string message = error.Message();
  log::Critical("模板有误，代理程序退出：{}", message);
  log::Default().Flush();
  platform::sys::WriteStandardError(fmt::format("模板有误，代理程序退出：{}\n", message));
  platform::sys::RestoreConsole();
  platform::sys::EndProcess(1);
}

// The web step: serves until the process ends; returns only when the server cannot listen.
// The hosts besides this PC that may make a new token. A list that does not read leaves only
// this PC allowed, the safe side; ReportBadResetFrom says why once the log is set up.
std::vector<platform::http::IpNetwork> ResetFrom(const config::Config& settings) {
  return platform::http::ParseNetworkList(settings.String("reset_from"))
      .value_or(std::vector<platform::http::IpNetwork>{});
}

// The routes, and with them the list, are made before the command word is read and so before
// the log has its file: the list is read again here, once, to tell the operator.
void ReportBadResetFrom(const config::Config& settings) {
  if (const auto networks = platform::http::ParseNetworkList(settings.String("reset_from")); !networks) {
    log::Error("reset_from 设置有误，只有本机可以重置令牌：{}", networks.error().message);
  }
}

void ServeWeb(const config::Config& settings, const web::Routes& routes, const std::string& root) {
  // A views folder that cannot be named is as good as a missing one: no templates.
  const auto views = platform::sys::PathFromUtf8(agent::JoinPath(root, agent::kViewsFolder));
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

// The start-up sequence; each step goes on to the next whatever happened in it.
void start(const config::Config& settings, const web::Routes& routes, agent::KeyRefresherSlot& refresher) {
  SetUpLogging(settings);
  ReportBadResetFrom(settings);
  std::string mc_addr = settings.String("mcaddr");
  std::string mc_secret = settings.String("mcsecret");
  std::string mc_api = settings.String("mcapi");
  const std::string root = agent::RootPath();
  std::string token = agent::TokenStep(root);
  agent::AddressStep(root, settings.String("HttpPort"));
  StartRefresher(settings, root, std::move(token), std::move(mc_addr), std::move(mc_secret), std::move(mc_api),
                 refresher);
  ServeWeb(settings, routes, root);
}

// What the service layer drives: Start launches run, Stop sets the one-shot exit event.
class Agent final : public svc::Program {
 public:
  Agent(const config::Config& settings, const web::Routes& routes, agent::KeyRefresherSlot& refresher)
      : settings_(settings), routes_(routes), refresher_(refresher) {}

  std::expected<void, Error> Start() override {
    std::thread([this] { run(); }).detach();
    return {};
  }

  std::expected<void, Error> Stop() override {
    exit_.Set();
    return {};
  }

  // After a stop, gives run the moment it needs to log "stop...", and writes the log out.
  void Finish() override {
    if (exit_.IsSet()) run_ended_.WaitFor(kStopLineGrace);
    log::Default().Flush();
  }

 private:
  void run() {
    try {
      std::thread([this] { StartTask(); }).detach();
      exit_.Wait();
      log::Warning("stop...");
    } catch (...) {
      log::LogCurrentFault(log::Level::Warning);
    }
    run_ended_.Set();
  }

  // A fault in the start-up sequence or the web server ends this task only; run still waits for
  // the stop event, so the agent stays under the service manager's control.
  void StartTask() noexcept {
    try {
      start(settings_, routes_, refresher_);
    } catch (...) {
      log::LogCurrentFault(log::Level::Critical, "启动过程出错");
    }
  }

  const config::Config& settings_;
  const web::Routes& routes_;
  agent::KeyRefresherSlot& refresher_;
  platform::sys::Event exit_;
  platform::sys::Event run_ended_;
};

// Returns the exit status when the options end the program, or -1 to go on. No options are
// defined: parsing stops at the first word that is not an option.
int CheckOptions(std::span<const std::string> args) {
  for (std::string_view word : args) {
    if (word.size() < 2 || word[0] != '-') return -1;
    if (word == "--") return -1;
    std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      platform::sys::WriteStandardError(kUsage);
      return 0;
    }
    platform::sys::WriteStandardError(fmt::format("flag provided but not defined: -{}\n{}", name, kUsage));
    return 2;
  }
  return -1;
}

// A service command's exit status; a failure is said on standard error so that an operator or a
// deployment script can tell it from success.
int ServiceCommandStatus(std::string_view word, const std::expected<void, Error>& result) {
  if (result) return 0;
  platform::sys::WriteStandardError(fmt::format("{}：{}\n", word, result.error().message));
  return 1;
}

svc::Identity BrindleIdentity() {
  return {.name = "Brindle",
          .display_name = "Oakmere Brindle.",
          .description = "青岚竹影访问控制小工具",
          .arguments = {"service"}};
}

int Main(const std::vector<std::string>& command_line) {
  platform::sys::UseBinaryStandardStreams();
  auto settings = config::Load(command_line.empty() ? "" : command_line.front());
  if (!settings) {
    platform::sys::WriteStandardError(settings.error().message + "\n");
    return 2;
  }
  ConfigureLogOutputs(*settings);

  const std::span<const std::string> args =
      command_line.empty() ? std::span<const std::string>() : std::span(command_line).subspan(1);
  if (const int status = CheckOptions(args); status >= 0) return status;

  // The routes exist before the command word is looked at, whatever the word turns out to be.
  agent::KeyRefresherSlot refresher;
  web::Routes routes;
  agent::AddRoutes(routes, std::make_shared<const agent::WebActions>(agent::RootPath(), settings->String("memo"),
                                                                     refresher, ResetFrom(*settings)));

  Agent program(*settings, routes, refresher);
  svc::Service service(program, BrindleIdentity());

  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args.front());
  if (args.empty() || word == "service") {
    // The agent's own Start and Stop never fail; the service dispatcher can, and says why here.
    if (const auto ran = service.Run(); !ran) log::Critical("{}", ran.error().message);
    // The agent's other tasks never end by themselves: write out the log (under the service
    // manager this was done before the service reported stopped) and leave without running
    // destructors under their feet.
    program.Finish();
    std::fflush(stdout);
    platform::sys::RestoreConsole();
    platform::sys::EndProcess(0);
  }
  if (word == "install") return ServiceCommandStatus(word, service.Install());
  if (word == "uninstall") return ServiceCommandStatus(word, service.Uninstall());
  if (word == "start") return ServiceCommandStatus(word, service.Start());
  if (word == "stop") return ServiceCommandStatus(word, service.Stop());
  return 0;
}

}  // namespace
}  // namespace brindle

int main(int argc, char** argv) { return brindle::Main(brindle::platform::sys::CommandLineArguments(argc, argv)); }
