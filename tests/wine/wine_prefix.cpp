#include "wine_prefix.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A quoted name or string of a .reg file, from its opening quote; `text` is left after the close.
std::string Unquote(std::string_view& text) {
  std::string value;
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  text.remove_prefix(std::min(i + 1, text.size()));
  return value;
}

}  // namespace

WinePrefix::WinePrefix(fs::path dir, std::map<std::string, std::string> environment)
    : dir_(std::move(dir)), environment_(std::move(environment)) {}

WinePrefix::~WinePrefix() {
  if (!wineserver_) return;
  RunToEnd({BRINDLE_WINESERVER, "--kill"}, Options(), 30s);
  wineserver_->Wait(30s);
  wineserver_.reset();  // kills it by pid should it still run
  fs::remove_all(dir_);
}

bool WinePrefix::Boot(std::string& why) {
  // wineboot returns while the prefix is still being set up in the background, and a service
  // installed then can be lost; the first wineserver ends once the set-up is complete.
  fs::remove_all(dir_);
  const Completed boot = Run("wineboot", {"--init"});
  if (boot.status != 0) {
    why = "wineboot: " + boot.err;
    return false;
  }
  if (RunToEnd({BRINDLE_WINESERVER, "--wait"}, Options(), 120s).status != 0) {
    why = "wineserver --wait failed";
    return false;
  }
  wineserver_.emplace(std::vector<std::string>{BRINDLE_WINESERVER, "--foreground", "--persistent"}, Options());
  return true;
}

ProcessOptions WinePrefix::Options(const fs::path& working_directory) const {
  ProcessOptions options{.working_directory = working_directory.string(),
                         .environment = {{"WINEPREFIX", dir_.string()},
                                         {"WINEDEBUG", "-all"},
                                         {"WINEDLLOVERRIDES", "mscoree,mshtml="}},
                         .unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"}};
  for (const auto& [name, value] : environment_) options.environment[name] = value;
  return options;
}

std::vector<std::string> WinePrefix::Command(const std::string& program, std::vector<std::string> args) const {
  args.insert(args.begin(), {BRINDLE_WINE64, program});
  return args;
}

Completed WinePrefix::Run(const std::string& program, std::vector<std::string> args,
                          const fs::path& working_directory) const {
  return RunToEnd(Command(program, std::move(args)), Options(working_directory), 60s);
}

std::optional<std::map<std::string, std::string>> WinePrefix::RegistryValues(std::string_view key) const {
  const fs::path file = fs::temp_directory_path() / ("brindle-reg-" + std::to_string(getpid()) + ".reg");
  const Completed exported = Run("reg", {"export", std::string(key), WindowsPath(file), "/y"});
  if (exported.status != 0) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text = Utf8FromUtf16Le(std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(file);
  text = std::regex_replace(text, std::regex(R"(\\\r?\n *)"), "");  // continued lines

  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with('"')) continue;
    std::string_view rest = line;
    const std::string name = Unquote(rest);
    rest.remove_prefix(1);  // '='
    if (rest.starts_with('"')) {
      values[name] = Unquote(rest);
    } else if (rest.starts_with("hex(2):")) {
      std::string bytes;
      for (std::size_t i = 7; i + 1 < rest.size(); i += 3) {
        bytes += static_cast<char>(std::stoi(std::string(rest.substr(i, 2)), nullptr, 16));
      }
      std::string expand = Utf8FromUtf16Le(bytes);
      while (!expand.empty() && expand.back() == '\0') expand.pop_back();
      values[name] = "expand:" + expand;
    } else {
      values[name] = std::string(rest);
    }
  }
  return values;
}

std::string WinePrefix::ServiceState(std::string_view service) const {
  const Completed query = Run("sc", {"query", std::string(service)});
  std::smatch state;
  return std::regex_search(query.out, state, std::regex(R"(STATE\s+:\s+\d+\s+(\w+))")) ? state[1].str() : "";
}

std::string WindowsPath(const fs::path& unix_path) {
  std::string path = "Z:" + unix_path.string();
  std::ranges::replace(path, '/', '\\');
  return path;
}

std::string Utf8FromUtf16Le(std::string_view bytes) {
  std::string utf8;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
               static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return utf8;
}

std::vector<pid_t> ProcessesRunning(const std::string& windows_program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    std::ranges::replace(cmdline, '\0', ' ');
    while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
    if (cmdline == windows_program || cmdline.starts_with(windows_program + " ")) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace brindle::test
