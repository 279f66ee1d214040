#include "platform/sys/files/temporary_file.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/sys/files/path.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::sys {
namespace {

constexpr std::string_view kMarker = ".tmp-";

// Reads a run of decimal digits that must fill `digits` whole.
template <typename Number>
std::optional<Number> WholeNumber(std::string_view digits) {
  Number value{};
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string TemporaryFileName(std::string_view file_name, std::uint32_t process_id, unsigned number) {
  return fmt::format(".{}{}{}-{}", file_name, kMarker, process_id, number);
}

std::optional<std::uint32_t> TemporaryFileOwner(std::string_view name, std::string_view file_name) {
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  if (!name.starts_with(file_name)) return std::nullopt;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kMarker)) return std::nullopt;
  name.remove_prefix(kMarker.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !WholeNumber<unsigned>(name.substr(dash + 1))) return std::nullopt;
  return WholeNumber<std::uint32_t>(name.substr(0, dash));
}

void RemoveAbandonedTemporaryFiles(const std::string& path) {
  namespace fs = std::filesystem;
  const auto target = PathFromUtf8(path);
  if (!target) return;
  const std::string file_name = Utf8FromPath(target->filename());
  const fs::path directory = target->has_parent_path() ? target->parent_path() : fs::path(".");
  const std::uint32_t own_id = CurrentProcessId();
  std::error_code error;
  // Nothing here may stop the start: a folder that cannot be listed is left as it is.
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    const auto owner = TemporaryFileOwner(Utf8FromPath(entry->path().filename()), file_name);
    if (!owner || (*owner != own_id && ProcessIsRunning(*owner))) continue;
    std::error_code kind_error;
    if (!entry->is_regular_file(kind_error)) continue;
    std::error_code remove_error;
    fs::remove(entry->path(), remove_error);  // a file that stays is tried again at the next start
  }
}

}  // namespace brindle::platform::sys
