#include "platform/config/config.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/config/syntax.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"
#include "platform/sys/process/environment.h"

namespace brindle::platform::config {
namespace {

using syntax::kByteOrderMark;
using syntax::kDefaultSection;
using syntax::kWhiteSpace;
using syntax::Lower;
using syntax::Trim;

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos) {
    const size_t end = std::min(text.find_first_of(kWhiteSpace, pos), text.size());
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::string_view TrimQuotes(std::string_view text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// ${NAME} becomes the variable's value, ${NAME||fallback} the fallback when that value is empty;
// any other text is taken as written.
std::string ExpandEnvironment(std::string_view value, const Environment& env) {
  if (value.size() < 3 || !value.starts_with("${") || !value.ends_with('}')) return std::string(value);
  std::string_view name;
  std::string_view fallback;
  for (size_t i = 2; i < value.size(); ++i) {
    if (value.substr(i).starts_with("||")) {
      name = value.substr(2, i - 2);
      fallback = value.substr(i + 2, value.size() - 1 - (i + 2));
      break;
    }
    if (value[i] == '}') {
      name = value.substr(2, i - 2);
      break;
    }
  }
  std::string expanded = env(name);
  return expanded.empty() ? std::string(fallback) : expanded;
}

void Merge(Config::Sections& into, const Config::Sections& from) {
  for (const auto& [section, settings] : from) {
    auto& target = into[section];
    for (const auto& [key, value] : settings) target[key] = value;
  }
}

class Parser {
 public:
  explicit Parser(const Environment& env) : env_(env) {}

  std::expected<Config::Sections, Error> File(const std::string& path) {
    const auto native = sys::PathFromUtf8(path);
    if (!native) return std::unexpected(native.error());
    std::error_code no_directory;
    const std::filesystem::path absolute = std::filesystem::absolute(*native, no_directory);
    const std::string key = sys::Utf8FromPath(absolute.lexically_normal());
    // A file that includes itself, directly or not, would never end.
    if (std::ranges::find(open_files_, key) != open_files_.end()) {
      return std::unexpected(Error{"配置文件循环包含：" + path + " 已在读取中"});
    }
    auto text = sys::ReadFile(path);
    if (!text) return std::unexpected(text.error());
    open_files_.push_back(key);
    auto sections = Text(*text, sys::Utf8FromPath(absolute.parent_path()));
    open_files_.pop_back();
    return sections;
  }

  std::expected<Config::Sections, Error> Text(std::string_view text, const std::string& directory) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    Config::Sections sections;
    std::string section(kDefaultSection);
    while (!text.empty()) {
      const size_t end = std::min(text.find('\n'), text.size());
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(std::min(end + 1, text.size()));
      const syntax::Line parsed = syntax::ClassifyLine(line);
      if (parsed.kind == syntax::Line::Kind::kNothing) continue;
      if (parsed.kind == syntax::Line::Kind::kSection) {
        section = parsed.name;
        sections[section];
        continue;
      }
      auto& settings = sections[section];
      if (parsed.kind == syntax::Line::Kind::kSetting) {
        std::string_view value = Trim(line.substr(parsed.value_offset));
        if (value.starts_with('"')) value = TrimQuotes(value);
        settings[parsed.name] = ExpandEnvironment(value, env_);
        continue;
      }
      const auto words = Fields(line);
      if (words.size() == 2 && Lower(words[0]) == "include") {
        const auto include_path = IncludePath(TrimQuotes(words[1]), directory);
        if (!include_path) return std::unexpected(include_path.error());
        auto included = File(*include_path);
        if (!included) return std::unexpected(included.error());
        Merge(sections, *included);
        continue;
      }
      return std::unexpected(
          Error{"read the content error: \"" + std::string(Trim(line)) + "\", should key = val"});
    }
    return sections;
  }

 private:
  static std::expected<std::string, Error> IncludePath(std::string_view name, const std::string& directory) {
    const auto path = sys::PathFromUtf8(name);
    if (!path) return std::unexpected(path.error());
    if (path->is_absolute()) return std::string(name);
    const auto base = sys::PathFromUtf8(directory);
    if (!base) return std::unexpected(base.error());
    return sys::Utf8FromPath(*base / *path);
  }

  const Environment& env_;
  std::vector<std::string> open_files_;
};

}  // namespace

Config::Config(Sections sections, std::string run_mode, bool from_file)
    : sections_(std::move(sections)), run_mode_(Lower(run_mode)), from_file_(from_file) {}

const std::string* Config::Find(std::string_view section, std::string_view key) const {
  const auto found_section = sections_.find(section);
  if (found_section == sections_.end()) return nullptr;
  const auto found = found_section->second.find(Lower(key));
  return found == found_section->second.end() ? nullptr : &found->second;
}

std::string Config::String(std::string_view key) const {
  if (const auto* value = Find(run_mode_, key); value && !value->empty()) return *value;
  if (const auto* value = Find(kDefaultSection, key)) return *value;
  return {};
}

std::expected<int64_t, Error> Config::Int(std::string_view key) const {
  if (const auto* value = Find(run_mode_, key)) {
    if (auto number = ParseInt(*value)) return number;
  }
  const auto* value = Find(kDefaultSection, key);
  if (!value) return std::unexpected(Error{"没有设置 " + std::string(key)});
  return ParseInt(*value);
}

std::expected<int64_t, Error> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars accepts neither a '+' nor blanks; digits only, 64 bits, both signs up to the limits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t number = 0;
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), number);
  if (digits.empty() || digits.front() == '-' || error != std::errc() ||
      end != signed_digits.data() + signed_digits.size()) {
    return std::unexpected(Error{"\"" + std::string(text) + "\" 不是有效的整数"});
  }
  return number;
}

std::expected<Config::Sections, Error> ParseFile(const std::string& path, const Environment& env) {
  return Parser(env).File(path);
}

std::expected<Config::Sections, Error> ParseText(std::string_view text, const std::string& directory,
                                                 const Environment& env) {
  return Parser(env).Text(text, directory);
}

std::string FileRunMode(const Config::Sections& sections) {
  const std::string run_mode = Config(sections, "prod", true).String("RunMode");
  return run_mode.empty() ? "prod" : Lower(run_mode);
}

std::expected<Config, Error> Load(std::string_view argv0, const Environment& env) {
  const std::string mode_from_env = env(kRunModeVariable);
  const std::string file_name = mode_from_env.empty() ? "app.conf" : mode_from_env + ".app.conf";

  std::error_code ignored;
  // A program name or run mode that cannot name a file only rules out the places it names.
  const auto program = sys::PathFromUtf8(argv0);
  const std::filesystem::path program_dir =
      program ? std::filesystem::absolute(*program, ignored).parent_path() : std::filesystem::path();
  const auto conf_name = sys::PathFromUtf8(file_name);
  if (!conf_name) return Config({}, mode_from_env, false);
  for (const auto& dir : {std::filesystem::current_path(ignored), program_dir}) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = dir / "conf" / *conf_name;
    if (!std::filesystem::exists(candidate, ignored)) continue;
    auto sections = ParseFile(sys::Utf8FromPath(candidate), env);
    if (!sections) return std::unexpected(sections.error());
    std::string run_mode = mode_from_env.empty() ? FileRunMode(*sections) : mode_from_env;
    return Config(std::move(*sections), std::move(run_mode), true);
  }
  return Config({}, mode_from_env.empty() ? "prod" : mode_from_env, false);
}

}  // namespace brindle::platform::config
