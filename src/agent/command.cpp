#include "agent/command.h"

#include <cstdio>
#include <expected>
#include <memory>
#include <vector>

#include "agent/agent_service.h"
#include "agent/key_refresher.h"
#include "agent/runtime_dir.h"
#include "agent/web_actions.h"
#include "platform/config/config.h"
#include "platform/http/ip_address.h"
#include "platform/log/logger.h"
#include "platform/svc/service.h"
#include "platform/sys/process/process.h"
#include "platform/sys/process/standard_error.h"
#include "platform/text/ascii.h"
#include "platform/web/routes.h"

namespace brindle::agent {
namespace {

namespace config = platform::config;
namespace log = platform::log;
namespace svc = platform::svc;
using platform::Error;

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
  const std::string lower = platform::text::ToLowerAscii(text);
  return lower == "0" || lower == "f" || lower == "false" || lower == "n" || lower == "no" || lower == "off";
}

void ConfigureLogOutputs(const config::Config& settings) {
  log::Logger& logger = log::Default();
  logger.SetConsole(settings.FromFile());
  logger.SetSourcePosition(settings.FromFile() && !IsFalse(settings.String("FileLineNum")));
}

// Returns the exit status when the options end the program, or -1 to go on. No options are
// defined: parsing stops at the first word that is not an option.
int CheckOptions(std::span<const std::string> words) {
  for (std::string_view word : words) {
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

// The hosts besides this PC that may make a new token. A list that does not read leaves only this
// PC allowed, the safe side; the start-up sequence says why once the log has its file.
std::vector<platform::http::IpNetwork> ResetFrom(const config::Config& settings) {
  return platform::http::ParseNetworkList(settings.String("reset_from"))
      .value_or(std::vector<platform::http::IpNetwork>{});
}

svc::ServiceDefinition BrindleService() {
  return {.name = "Brindle",
          .display_name = "Oakmere Brindle.",
          .description = "青岚竹影访问控制小工具",
          .arguments = {"service"}};
}

// A service command's exit status; a failure is said on standard error so that an operator or a
// deployment script can tell it from success.
int ServiceCommandStatus(std::string_view word, const std::expected<void, Error>& result) {
  if (result) return 0;
  platform::sys::WriteStandardError(fmt::format("{}：{}\n", word, result.error().message));
  return 1;
}

// Runs the agent until it is stopped, then ends the process: the agent's other tasks never end by
// themselves, so the process leaves without running destructors under their feet.
[[noreturn]] void RunAgent(svc::Service& service, AgentService& agent) {
  // The agent's own Start and Stop never fail; the service dispatcher can, and says why here.
  if (const auto ran = service.Run(); !ran) log::Critical("{}", ran.error().message);
  // Under the service manager the log was written out before the service reported stopped.
  agent.Finish();
  std::fflush(stdout);
  platform::sys::RestoreConsole();
  platform::sys::EndProcess(0);
}

}  // namespace

int RunCommand(std::string_view program_path, std::span<const std::string> words) {
  auto settings = config::Load(program_path);
  if (!settings) {
    platform::sys::WriteStandardError(settings.error().message + "\n");
    return 2;
  }
  ConfigureLogOutputs(*settings);
  if (const int status = CheckOptions(words); status >= 0) return status;

  // The routes exist before the command word is looked at, whatever the word turns out to be.
  KeyRefresherSlot refresher;
  platform::web::Routes routes;
  AddRoutes(routes,
            std::make_shared<const WebActions>(RootPath(), settings->String("memo"), refresher, ResetFrom(*settings)));

  AgentService agent(*settings, routes, refresher);
  svc::Service service(agent, BrindleService());

  const std::string_view word = words.empty() ? std::string_view() : std::string_view(words.front());
  if (words.empty() || word == "service") RunAgent(service, agent);
  if (word == "install") return ServiceCommandStatus(word, service.Install());
  if (word == "uninstall") return ServiceCommandStatus(word, service.Uninstall());
  if (word == "start") return ServiceCommandStatus(word, service.Start());
  if (word == "stop") return ServiceCommandStatus(word, service.Stop());
  return 0;
}

}  // namespace brindle::agent
