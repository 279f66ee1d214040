#include "platform/config/edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/config/syntax.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"
#include "platform/text/ascii.h"

namespace brindle::platform::config {
namespace {

using syntax::kByteOrderMark;
using syntax::kDefaultSection;
using syntax::kWhiteSpace;
using text::IsWhiteSpace;

// A change that has been checked, with its value as it will be written.
struct Pending {
  std::string_view key;
  std::string name;  // the key as the reader stores it
  std::string_view value;
  std::string encoded;
};

// A key must come back from a new line "key = value" as itself.
std::expected<void, Error> CheckKey(std::string_view key) {
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(Error{"要写入的设置名中有换行符"});
  }
  if (key.empty() || IsWhiteSpace(key.front()) || IsWhiteSpace(key.back())) {
    return std::unexpected(Error{fmt::format("设置名 \"{}\" 为空或首尾有空白", key)});
  }
  if (key.find('=') != std::string_view::npos) {
    return std::unexpected(Error{fmt::format("设置名 \"{}\" 中有“=”", key)});
  }
  if (key.starts_with('#') || key.starts_with(';') || key.starts_with('[')) {
    return std::unexpected(Error{fmt::format("设置名 \"{}\" 会被读成注释或节名", key)});
  }
  return {};
}

std::expected<std::vector<Pending>, Error> Prepare(std::span<const SettingChange> changes) {
  std::vector<Pending> pending;
  for (const auto& change : changes) {
    if (auto checked = CheckKey(change.key); !checked) return std::unexpected(checked.error());
    auto encoded = EncodeValue(change.key, change.value);
    if (!encoded) return std::unexpected(encoded.error());
    std::string name = syntax::Lower(change.key);
    if (std::ranges::any_of(pending, [&](const Pending& other) { return other.name == name; })) {
      return std::unexpected(Error{fmt::format("设置 {} 出现了两次", change.key)});
    }
    pending.push_back({change.key, std::move(name), change.value, std::move(*encoded)});
  }
  return pending;
}

// CRLF when the first line ends so, else LF.
std::string_view LineEnding(std::string_view text) {
  const size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

// The setting line `line` (without its line ending) holding `encoded` as its value instead.
std::string SetValue(std::string_view line, size_t value_offset, std::string_view encoded) {
  const std::string_view before = line.substr(0, value_offset);
  const std::string_view after = line.substr(value_offset);
  const size_t first = after.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    if (encoded.empty()) return std::string(line);
    // "key =" takes a blank after '=' when there is one before it.
    const bool spaced = after.empty() && before.size() >= 2 && IsWhiteSpace(before[before.size() - 2]);
    return fmt::format("{}{}{}", line, spaced ? " " : "", encoded);
  }
  const size_t last = after.find_last_not_of(kWhiteSpace) + 1;
  // An empty value leaves "key =", without the blanks that led to the old value.
  const std::string_view lead = after.substr(0, encoded.empty() ? 0 : first);
  return fmt::format("{}{}{}{}", before, lead, encoded, after.substr(last));
}

// The text with each setting line for a pending key, in the top-level section or in the section
// `run_mode`, holding the new value; the keys that no such line sets are added at the end of the
// top-level section.
std::string Rewrite(std::string_view text, std::span<const Pending> pending, std::string_view run_mode) {
  const std::string_view line_ending = LineEnding(text);
  std::string edited;
  if (text.starts_with(kByteOrderMark)) {
    edited = kByteOrderMark;
    text.remove_prefix(kByteOrderMark.size());
  }
  const size_t body = edited.size();
  std::vector<bool> written(pending.size(), false);
  std::string section(kDefaultSection);
  bool top_level = true;
  // Where, in `edited`, the last non-blank line of the top-level section ends (before its ending).
  std::optional<size_t> top_level_end;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    const std::string_view content = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    const size_t next = std::min(end + 1, text.size());
    const std::string_view ending = text.substr(content.size(), next - content.size());
    text.remove_prefix(next);

    const syntax::Line parsed = syntax::ClassifyLine(content);
    if (parsed.kind == syntax::Line::Kind::kSection) {
      section = parsed.name;
      top_level = false;
    }
    const auto change = std::ranges::find(pending, parsed.name, &Pending::name);
    if (parsed.kind == syntax::Line::Kind::kSetting && change != pending.end() &&
        (section == kDefaultSection || section == run_mode)) {
      edited += SetValue(content, parsed.value_offset, change->encoded);
      written[static_cast<size_t>(change - pending.begin())] = true;
    } else {
      edited += content;
    }
    if (top_level && !syntax::Trim(content).empty()) top_level_end = edited.size();
    edited += ending;
  }

  std::string added;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (written[i]) continue;
    const std::string line =
        fmt::format("{} ={}{}", pending[i].key, pending[i].encoded.empty() ? "" : " ", pending[i].encoded);
    added += top_level_end ? fmt::format("{}{}", line_ending, line) : fmt::format("{}{}", line, line_ending);
  }
  edited.insert(top_level_end.value_or(body), added);
  return edited;
}

// Each key must read back as its new value, the way the program reads it.
std::expected<void, Error> CheckReadBack(const Config::Sections& sections, std::span<const Pending> pending) {
  const std::string run_mode = FileRunMode(sections);
  const Config config(sections, run_mode, true);
  for (const auto& change : pending) {
    if (config.String(change.name) == change.value) continue;
    std::string_view source = kDefaultSection;
    if (const auto section = sections.find(run_mode); section != sections.end()) {
      const auto found = section->second.find(change.name);
      if (found != section->second.end() && !found->second.empty()) source = run_mode;
    }
    return std::unexpected(
        Error{fmt::format("无法设置 {}：[{}] 节仍会给出另一个值（被包含的文件在那里设置了它）", change.key, source)});
  }
  return {};
}

Error CannotOpen(const std::string& path, std::string_view why) {
  return Error{fmt::format("无法打开 {}：{}", path, why)};
}

// Renames the file to "<path>.bad", in place of an older one.
std::expected<void, Error> KeepAside(const std::filesystem::path& file, const std::string& path) {
  std::filesystem::path kept = file;
  kept += ".bad";
  std::error_code error;
  // Renaming does not replace a file everywhere; a stale one that stays is reported by the rename.
  std::filesystem::remove(kept, error);
  std::filesystem::rename(file, kept, error);
  if (error) {
    return std::unexpected(Error{fmt::format("无法把 {} 改名为 {}.bad：{}", path, path, ErrorCodeText(error))});
  }
  return {};
}

}  // namespace

std::expected<std::string, Error> EncodeValue(std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(Error{fmt::format("{} 的值中有换行符，无法写在一行里", key)});
  }
  if (value.starts_with('"')) {
    return std::unexpected(Error{fmt::format("{} 的值以“\"”开头，读取时会被去掉", key)});
  }
  if (value.starts_with("${") && value.ends_with('}')) {
    return std::unexpected(Error{fmt::format("{} 的值形如 ${{...}}，读取时会被换成环境变量的值", key)});
  }
  if (value.empty() || (!IsWhiteSpace(value.front()) && !IsWhiteSpace(value.back()))) return std::string(value);
  if (value.ends_with('"')) {
    return std::unexpected(Error{fmt::format("{} 的值首尾有空白且以“\"”结尾，写入时加的引号会把它去掉", key)});
  }
  return fmt::format("\"{}\"", value);
}

std::expected<std::string, Error> ApplySettings(std::string_view text, std::span<const SettingChange> changes,
                                                const std::string& directory, const Environment& env) {
  const auto pending = Prepare(changes);
  if (!pending) return std::unexpected(pending.error());
  const auto original = ParseText(text, directory, env);
  if (!original) return std::unexpected(original.error());
  std::string run_mode = FileRunMode(*original);
  // Setting RunMode itself may select another section; its lines are then the ones to change.
  for (bool second_try = false;; second_try = true) {
    std::string edited = Rewrite(text, *pending, run_mode);
    const auto read_back = ParseText(edited, directory, env);
    if (!read_back) return std::unexpected(read_back.error());
    if (const std::string edited_mode = FileRunMode(*read_back); edited_mode != run_mode && !second_try) {
      run_mode = edited_mode;
      continue;
    }
    if (auto checked = CheckReadBack(*read_back, *pending); !checked) return std::unexpected(checked.error());
    return edited;
  }
}

std::expected<EditPlan, Error> PlanEdit(const std::string& path, std::string_view sample,
                                        std::span<const SettingChange> changes, const Environment& env) {
  const auto file = sys::PathFromUtf8(path);
  if (!file) return std::unexpected(file.error());
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(*file, error);
  if (error) return std::unexpected(CannotOpen(path, ErrorCodeText(error)));
  const std::string directory = sys::Utf8FromPath(absolute.parent_path());

  EditPlan plan;
  std::string existing;
  const auto status = std::filesystem::status(*file, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    plan.outcome.start = EditOutcome::Start::kSampleForMissing;
  } else if (error) {
    return std::unexpected(CannotOpen(path, ErrorCodeText(error)));
  } else if (status.type() == std::filesystem::file_type::directory) {
    return std::unexpected(CannotOpen(path, "这是一个文件夹"));
  } else if (auto text = sys::ReadFile(path); text && ParseText(*text, directory, env)) {
    existing = std::move(*text);
  } else {
    plan.outcome.start = EditOutcome::Start::kSampleForUnreadable;
  }

  const std::string_view start = plan.outcome.start == EditOutcome::Start::kExisting ? existing : sample;
  auto edited = ApplySettings(start, changes, directory, env);
  if (!edited) return std::unexpected(Error{fmt::format("无法修改 {}：{}", path, edited.error().message)});
  plan.outcome.changed = plan.outcome.start != EditOutcome::Start::kExisting || *edited != existing;
  plan.text = std::move(*edited);
  return plan;
}

std::expected<EditOutcome, Error> EditFile(const std::string& path, std::string_view sample,
                                           std::span<const SettingChange> changes, const Environment& env) {
  const auto plan = PlanEdit(path, sample, changes, env);
  if (!plan) return std::unexpected(plan.error());
  if (!plan->outcome.changed) return plan->outcome;
  if (plan->outcome.start == EditOutcome::Start::kSampleForUnreadable) {
    const auto file = sys::PathFromUtf8(path);
    if (!file) return std::unexpected(file.error());
    if (auto kept = KeepAside(*file, path); !kept) return std::unexpected(kept.error());
  }
  if (auto written = sys::WriteFileAtomically(path, plan->text); !written) {
    return std::unexpected(written.error());
  }
  return plan->outcome;
}

}  // namespace brindle::platform::config
