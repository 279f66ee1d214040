/*
 * Checks bytes already in memory and returns what is wrong as text, with a line number where there
 * is one to give. ParseRegistryFile turns either accepted encoding into UTF-8, checks the line
 * ends, splits the lines and takes each apart with TakeQuoted and IsDword; it shares the CRLF
 * check with CheckWindowsText. Parsing stops at the first error, whereas ArchiveListingProblems
 * reads on and collects them. No function keeps state between calls.
 */
#include "package/operator_files.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/sys/files/file.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace brindle::test {
namespace {

constexpr std::string_view kRegistryHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUtf16LeByteOrderMark = "\xFF\xFE";

// The line (counted from 1) that byte `at` stands in.
std::size_t LineOf(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

// Each half of a pair looks for the other, so "\r\r\n" fails at its first CR. Empty text passes,
// and so does a last line without a line end.
std::expected<void, std::string> CheckCrLfOnly(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      return std::unexpected(fmt::format("line {} ends with a bare LF", LineOf(text, i)));
    }
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      return std::unexpected(fmt::format("line {} holds a CR without its LF", LineOf(text, i)));
    }
  }
  return {};
}

std::expected<std::string, std::string> Utf8FromUtf16Le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::unexpected("an odd number of bytes for UTF-16");
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto unit = [&](std::size_t at) {
      // Through unsigned char, because a signed char holding 0x80 or more would spread its sign
      // bit over the upper byte.
      return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                   (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    char32_t code_point = unit(i);
    // A high surrogate needs two more bytes for its partner; one at the very end of the input
    // falls to the branch below and is refused there.
    if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(fmt::format("a lone surrogate at byte {}", i));
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra 2 steps over the
      // low surrogate, the loop's own step over the high one.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      return std::unexpected(fmt::format("a lone surrogate at byte {}", i));
    }
    platform::text::AppendUtf8(text, code_point);
  }
  return text;
}

// The text of a registry file, in the two forms regedit writes.
std::expected<std::string, std::string> RegistryText(std::string_view bytes) {
  // The mark is cut off so that the first line can equal the header; byte offsets in the decoder's
  // errors count from behind it.
  if (bytes.starts_with(kUtf16LeByteOrderMark)) return Utf8FromUtf16Le(bytes.substr(kUtf16LeByteOrderMark.size()));
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::unexpected("neither UTF-16LE with a byte order mark nor plain ASCII");
    }
  }
  return std::string(bytes);
}

// A quoted name or string value at the start of `rest`, which then holds what follows it.
std::optional<std::string> TakeQuoted(std::string_view& rest) {
  // `rest` moves only on success: from "a\"b"=1 the result is a"b and =1 is left.
  if (!rest.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '"') {
      rest.remove_prefix(i + 1);
      return value;
    }
    if (rest[i] == '\\') {
      if (i + 1 == rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != '"')) return std::nullopt;
      ++i;
    }
    value += rest[i];
  }
  return std::nullopt;
}

bool IsDword(std::string_view value) {
  constexpr std::string_view kPrefix = "dword:";
  if (!value.starts_with(kPrefix) || value.size() != kPrefix.size() + 8) return false;
  for (const char c : value.substr(kPrefix.size())) {
    if (!platform::text::HexDigitValue(c)) return false;
  }
  return true;
}

}  // namespace

// A file that cannot be read gives the same empty string as an empty file, so callers that need
// content must test for it.
std::string ReadBytes(const std::filesystem::path& file) { return platform::sys::ReadFile(file.string()).value_or(""); }

std::string FirstDifference(std::string_view actual, std::string_view expected) {
  if (actual == expected) return "";
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // When one text is the beginning of the other, `at` equals the shorter size; substr allows that
  // and yields an empty excerpt.
  const auto excerpt = [&](std::string_view text) { return platform::text::LowerHex(text.substr(at, 16)); };
  return fmt::format("{} bytes against {} expected; from byte {} (line {}): {} instead of {}", actual.size(),
                     expected.size(), at, LineOf(expected, at), excerpt(actual), excerpt(expected));
}

// Expects LF line ends: a CRLF in the input would become CR CR LF, which CheckWindowsText refuses.
std::string WindowsText(std::string_view lf_text) {
  std::string text(kUtf8ByteOrderMark);
  for (const char c : lf_text) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

std::expected<void, std::string> CheckWindowsText(std::string_view bytes) {
  if (!bytes.starts_with(kUtf8ByteOrderMark)) return std::unexpected("no UTF-8 byte order mark");
  const std::string_view text = bytes.substr(kUtf8ByteOrderMark.size());
  if (!platform::text::IsValidUtf8(text)) return std::unexpected("not UTF-8");
  return CheckCrLfOnly(text);
}

std::expected<void, std::string> CheckLinuxText(std::string_view bytes) {
  if (bytes.starts_with(kUtf8ByteOrderMark)) return std::unexpected("a byte order mark");
  if (!platform::text::IsValidUtf8(bytes)) return std::unexpected("not UTF-8");
  if (const auto cr = bytes.find('\r'); cr != std::string_view::npos) {
    return std::unexpected(fmt::format("a CR in line {}", LineOf(bytes, cr)));
  }
  return {};
}

std::expected<RegistryKeys, std::string> ParseRegistryFile(std::string_view bytes) {
  const auto text = RegistryText(bytes);
  if (!text) return std::unexpected(text.error());
  // Checked after decoding, as UTF-16LE has a zero byte between CR and LF. Once this passes,
  // splitting at CRLF finds every line end.
  if (auto line_ends = CheckCrLfOnly(*text); !line_ends) return std::unexpected(line_ends.error());

  std::vector<std::string_view> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    // Without a further CRLF `end` is npos and substr takes all that is left. The views point into
    // `text`, which has to outlive them.
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  if (lines.empty() || lines.front() != kRegistryHeader) {
    return std::unexpected(fmt::format("the first line is not \"{}\"", kRegistryHeader));
  }
  RegistryKeys keys;
  RegistryValues* key = nullptr;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    const auto refuse = [&](std::string_view why) {
      return std::unexpected(fmt::format("line {} ({}): {}", n + 1, line, why));
    };
    if (line.empty() || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      if (!line.ends_with(']')) return refuse("a key without its closing bracket");
      const std::string_view name = line.substr(1, line.size() - 2);
      if (name.starts_with('-')) return refuse("deletes a key");
      if (!name.starts_with("HKEY_LOCAL_MACHINE\\")) return refuse("not a key of HKEY_LOCAL_MACHINE");
      // std::map does not move its elements, so the pointer stays good while keys are added. A key
      // named twice goes on filling the same values, where a repeated name keeps its last value.
      key = &keys[std::string(name)];
      continue;
    }
    std::string_view rest = line;
    const auto name = TakeQuoted(rest);
    if (!name) return refuse("neither a comment, a key nor a \"name\"=value line");
    if (key == nullptr) return refuse("a value before any key");
    if (!rest.starts_with('=')) return refuse("no '=' after the name");
    rest.remove_prefix(1);
    if (rest.starts_with('"')) {
      const auto value = TakeQuoted(rest);
      if (!value || !rest.empty()) return refuse("a string value that does not end with its quote");
      (*key)[*name] = *value;
    } else if (IsDword(rest)) {
      (*key)[*name] = std::string(rest);
    } else {
      return refuse("neither a string nor a dword value");
    }
  }
  return keys;
}

std::vector<std::string> ArchiveListingProblems(std::string_view listing, ListingColumns columns) {
  std::vector<std::string> problems;
  std::string previous_name;
  std::string first_time;
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.empty()) continue;
    // With name_column 5 a line must have six fields, so a name with a blank in it is reported
    // here. The time columns must lie within those fields, since the loop below does not test its
    // index.
    if (fields.size() != columns.name_column + 1) {
      problems.push_back("a line of another form: " + line);
      continue;
    }
    std::string time;
    for (std::size_t i = columns.time_column; i < columns.time_column + columns.time_width; ++i)
      time += fields[i] + " ";
    const std::string& name = fields[columns.name_column];
    if (first_time.empty()) first_time = time;
    if (time != first_time)
      problems.push_back(name + " has the time " + time + "where the first entry has " + first_time);
    // Compares with the entry just before, so of a, c, b, d only b is reported. Equal names pass.
    if (!previous_name.empty() && name < previous_name) problems.push_back(name + " comes after " + previous_name);
    previous_name = name;
  }
  if (previous_name.empty()) problems.push_back("no entries");
  return problems;
}

}  // namespace brindle::test
