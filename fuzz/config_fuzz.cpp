// The configuration parser on hostile text: an app.conf and up to three files it may include,
// separated in the input by lines "%%%". Checks that reading the text and reading the file agree,
// that keys and sections come out lower-case and trimmed, and that numbers read like a plain
// reference reader.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/config/config.h"

namespace {

namespace config = brindle::platform::config;
using brindle::fuzz::Shown;

constexpr std::string_view kSeparator = "\n%%%\n";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
// Where the parts of the input go, below the scratch directory.
constexpr std::string_view kFiles[] = {"conf/app.conf", "conf/a.conf", "conf/sub/b.conf", "conf/sub/c.conf"};
// Each file may include the others, so the work grows with the product of include lines; a
// handful covers cycles, diamonds and nesting.
constexpr int kMostIncludes = 8;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

std::vector<std::string_view> SplitFiles(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < std::size(kFiles)) {
    const std::size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(input);
  return parts;
}

// Includes must stay inside the scratch directory: every word of a line that mentions include
// (a superset of the names the parser takes from include lines) must be relative and, from the
// including file's directory, stay below the scratch directory.
bool IncludesStayInside(std::string_view text, std::string_view directory, int& includes) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::string lower = Lower(line);
    if (lower.find("include") == std::string::npos) continue;
    for (std::size_t at = lower.find("include"); at != std::string::npos; at = lower.find("include", at + 1)) {
      ++includes;
    }
    for (std::size_t pos = 0; (pos = line.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos;) {
      const std::size_t field_end = std::min(line.find_first_of(kWhiteSpace, pos), line.size());
      std::string_view name = line.substr(pos, field_end - pos);
      pos = field_end;
      while (!name.empty() && name.front() == '"') name.remove_prefix(1);
      while (!name.empty() && name.back() == '"') name.remove_suffix(1);
      if (name.starts_with('/')) return false;
      const auto normal = (std::filesystem::path(directory) / std::string(name)).lexically_normal();
      if (!normal.empty() && *normal.begin() == "..") return false;
    }
  }
  return true;
}

// Optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> ReferenceInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

void CheckSections(const config::Config::Sections& sections) {
  for (const auto& [name, settings] : sections) {
    FUZZ_CHECK(name == Lower(name), "section name not lower-case: " + Shown(name));
    FUZZ_CHECK(name.find('\n') == std::string::npos, "section name spans lines: " + Shown(name));
    for (const auto& [key, value] : settings) {
      FUZZ_CHECK(key == Lower(key), "key not lower-case: " + Shown(key));
      FUZZ_CHECK(key.empty() || (kWhiteSpace.find(key.front()) == std::string_view::npos &&
                            kWhiteSpace.find(key.back()) == std::string_view::npos),
            "key not trimmed: " + Shown(key));
      FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
            "setting spans lines: " + Shown(key) + " = " + Shown(value));
      const auto number = config::ParseInt(value);
      const auto expected = ReferenceInt(value);
      FUZZ_CHECK(number.has_value() == expected.has_value() && (!expected || *number == *expected),
            "ParseInt disagrees with the reference on " + Shown(value));
    }
  }
  // Lookups through the run mode and the default section, for every key present.
  const config::Config loaded(sections, "prod", true);
  for (const auto& [name, settings] : sections) {
    for (const auto& [key, value] : settings) {
      const std::string found = loaded.String(key);
      if (name == "prod" && !value.empty()) FUZZ_CHECK(found == value, "prod value not found first for " + Shown(key));
      (void)loaded.Int(key);
    }
  }
}

std::string Environment(std::string_view name) {
  if (name == "HOME") return "/home/fuzz";
  if (name == "SECRET") return "s3cr3t";
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const brindle::fuzz::ScratchDir scratch;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> parts = SplitFiles(input);
  int includes = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string directory = std::filesystem::path(kFiles[i]).parent_path().string();
    if (!IncludesStayInside(parts[i], directory, includes)) return -1;
  }
  if (includes > kMostIncludes) return -1;

  std::filesystem::create_directories(scratch.path() / "conf/sub");
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    const auto path = scratch.path() / kFiles[i];
    if (i < parts.size()) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << parts[i];
    } else {
      std::filesystem::remove(path);
    }
  }

  const std::string directory = (scratch.path() / "conf").string();
  const config::Environment env = Environment;
  const auto from_text = config::ParseText(parts[0], directory, env);
  const auto from_file = config::ParseFile((scratch.path() / kFiles[0]).string(), env);
  FUZZ_CHECK(from_text.has_value() == from_file.has_value(), "text and file disagree on success");
  if (from_text) {
    FUZZ_CHECK(*from_text == *from_file, "text and file give different settings");
    CheckSections(*from_text);
  } else {
    // Text has no file of its own, so a cycle through app.conf is seen one file later than when
    // the file is read; any other error must be the same.
    const std::string& text_error = from_text.error().message;
    const std::string& file_error = from_file.error().message;
    FUZZ_CHECK(text_error == file_error ||
                   (text_error.starts_with("配置文件循环包含：") && file_error.starts_with("配置文件循环包含：")),
               "text and file give different errors: " + Shown(text_error) + " / " + Shown(file_error));
  }
  return 0;
}
