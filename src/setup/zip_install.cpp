#include "setup/zip_install.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/config/config.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"
#include "platform/text/ascii.h"
#include "setup/action_data.h"

namespace brindle::setup {
namespace {

namespace fs = std::filesystem;
using platform::Error;

// Kept in lower case, because the name compared with it is lowered first.
constexpr std::string_view kProgramName = "brindle.exe";

std::expected<fs::path, Error> Path(const std::string& utf8) { return platform::sys::PathFromUtf8(utf8); }

// An error while looking, such as denied access, reads as "not there" instead of throwing.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

platform::Error CreateError(const fs::path& folder, const std::error_code& error) {
  return platform::Error{
      fmt::format("无法创建文件夹 {}：{}", platform::sys::Utf8FromPath(folder), platform::ErrorCodeText(error))};
}

// Copies one file unless the target exists, through a temporary file so that a crash never leaves
// half a token.
std::expected<bool, Error> CopyIfMissing(const fs::path& from, const fs::path& to) {
  if (!Exists(from) || Exists(to)) return false;
  const auto text = platform::sys::ReadFile(platform::sys::Utf8FromPath(from));
  if (!text) return std::unexpected(text.error());
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) return std::unexpected(CreateError(to.parent_path(), error));
  if (auto written = platform::sys::WriteFileAtomically(platform::sys::Utf8FromPath(to), *text); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::string Relative(const fs::path& path) { return platform::sys::Utf8FromPath(path.lexically_normal()); }

}  // namespace

std::optional<std::string> ZipInstallFolder(std::string_view command_line) {
  using platform::text::kSpaceAndTab;
  using platform::text::Trim;
  command_line = Trim(command_line, kSpaceAndTab);
  std::string_view program;
  std::string_view arguments;
  if (command_line.starts_with('"')) {
    const size_t closing = command_line.find('"', 1);
    if (closing == std::string_view::npos) return std::nullopt;
    program = command_line.substr(1, closing - 1);
    arguments = command_line.substr(closing + 1);
    if (!arguments.empty() && arguments.front() != ' ' && arguments.front() != '\t') return std::nullopt;
  } else {
    const size_t blank = std::min(command_line.find_first_of(platform::text::kSpaceAndTab), command_line.size());
    program = command_line.substr(0, blank);
    arguments = command_line.substr(blank);
  }
  if (Trim(arguments, kSpaceAndTab) != "service") return std::nullopt;
  const size_t separator = program.find_last_of("\\/");
  if (separator == std::string_view::npos) return std::nullopt;
  if (platform::text::ToLowerAscii(program.substr(separator + 1)) != kProgramName) return std::nullopt;
  return std::string(program.substr(0, separator + 1));
}

// Numbers travel as decimal text and the running flag as 1 or 0. DecodeTakeOverTask requires each
// of these names, so a field added, dropped or renamed here must change there too.
std::string EncodeTakeOverTask(const TakeOverTask& task) {
  const ServiceRecord& service = task.service;
  return EncodeActionData({
      {"name", service.name},
      {"display_name", service.display_name},
      {"description", service.description},
      {"command_line", service.command_line},
      {"account", service.account},
      {"type", std::to_string(service.type)},
      {"start_type", std::to_string(service.start_type)},
      {"error_control", std::to_string(service.error_control)},
      {"running", service.running ? "1" : "0"},
      {"zip_folder", task.zip_folder},
      {"install_folder", task.install_folder},
  });
}

std::expected<TakeOverTask, Error> DecodeTakeOverTask(std::string_view text) {
  const Error damaged{"安装程序传给接管步骤的数据已损坏"};
  const auto fields = DecodeActionData(text);
  if (!fields) return std::unexpected(damaged);
  const auto field = [&](std::string_view name) -> const std::string* {
    const auto found = std::ranges::find(*fields, name, &ActionField::first);
    return found == fields->end() ? nullptr : &found->second;
  };
  const auto number = [&](std::string_view name) -> std::optional<std::uint32_t> {
    const std::string* value = field(name);
    if (value == nullptr) return std::nullopt;
    const auto parsed = platform::config::ParseInt(*value);
    if (!parsed || *parsed < 0 || *parsed > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(*parsed);
  };
  TakeOverTask task;
  ServiceRecord& service = task.service;
  for (const auto& [name, target] : {std::pair{"name", &service.name}, {"display_name", &service.display_name},
                                     {"description", &service.description}, {"command_line", &service.command_line},
                                     {"account", &service.account}, {"zip_folder", &task.zip_folder},
                                     {"install_folder", &task.install_folder}}) {
    const std::string* value = field(name);
    if (value == nullptr) return std::unexpected(damaged);
    *target = *value;
  }
  const auto type = number("type");
  const auto start_type = number("start_type");
  const auto error_control = number("error_control");
  const std::string* running = field("running");
  if (!type || !start_type || !error_control || running == nullptr || service.name.empty() ||
      task.zip_folder.empty() || task.install_folder.empty()) {
    return std::unexpected(damaged);
  }
  service.type = *type;
  service.start_type = *start_type;
  service.error_control = *error_control;
  service.running = *running == "1";
  return task;
}

// Looks without changing anything. The old installation's file is chosen only when the new folder
// has none and the old one exists; otherwise the answer is the new folder's path, even if no file
// is there yet. A folder that cannot be made into a path is returned as given.
std::string SettingsFileToEdit(const std::string& install_folder, const std::optional<std::string>& zip_folder) {
  const fs::path conf_file = fs::path("conf") / "app.conf";
  const auto own = Path(install_folder);
  const std::string own_file = own ? platform::sys::Utf8FromPath(*own / conf_file) : install_folder;
  if (!zip_folder || (own && Exists(*own / conf_file))) return own_file;
  const auto zip = Path(*zip_folder);
  return zip && Exists(*zip / conf_file) ? platform::sys::Utf8FromPath(*zip / conf_file) : own_file;
}

std::expected<std::vector<std::string>, Error> CarryOverZipFiles(
    const std::string& zip_folder, const std::string& install_folder,
    const std::function<std::expected<void, Error>(const std::string& conf_folder)>& secure_conf_folder) {
  const auto from = Path(zip_folder);
  if (!from) return std::unexpected(from.error());
  const auto to = Path(install_folder);
  if (!to) return std::unexpected(to.error());
  std::vector<std::string> carried;

  const fs::path token = fs::path("runtime") / "token";
  const auto token_copied = CopyIfMissing(*from / token, *to / token);
  if (!token_copied) return std::unexpected(token_copied.error());
  if (*token_copied) carried.push_back(Relative(token));

  const fs::path conf = "conf";
  if (Exists(*to / conf / "app.conf") || !Exists(*from / conf / "app.conf")) return carried;
  std::error_code error;
  fs::create_directories(*to / conf, error);
  if (error) return std::unexpected(CreateError(*to / conf, error));
  if (auto secured = secure_conf_folder(platform::sys::Utf8FromPath(*to / conf)); !secured) {
    return std::unexpected(secured.error());
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator entry(*from / conf, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->is_regular_file(error)) files.push_back(entry->path().filename());
  }
  if (error)
    return std::unexpected(platform::Error{fmt::format(
        "无法列出 {} 中的文件：{}", platform::sys::Utf8FromPath(*from / conf), platform::ErrorCodeText(error))});
  std::ranges::sort(files);
  for (const fs::path& name : files) {
    const auto copied = CopyIfMissing(*from / conf / name, *to / conf / name);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) carried.push_back(Relative(conf / name));
  }
  return carried;
}

}  // namespace brindle::setup
