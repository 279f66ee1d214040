#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::sys {

// Reads a whole file. Errors read "无法打开 <path>：<reason>" or "无法读取 <path>：<reason>".
std::expected<std::string, Error> ReadFile(const std::string& path);

// The end of a file that may be too large to read whole.
struct FileTail {
  std::string text;
  bool cut = false;  // lines before text were left out
};

// Reads at most the last max_bytes of a file, seeking past the rest. A file of up to max_bytes
// comes back whole; a longer one is cut at the first line start inside the last max_bytes, so
// text holds only whole lines. When no line starts inside that window (one line longer than
// max_bytes reaches the end), text is empty rather than the end of a line shown without its
// beginning. Errors read "无法打开 <path>：<reason>" or "无法读取 <path>：<reason>".
std::expected<FileTail, Error> ReadFileTail(const std::string& path, std::size_t max_bytes);

// Replaces the file's content so that readers see either the old or the new text, never a
// truncated one: the text goes to a temporary file in the same directory, is flushed to disk and
// renamed over the target. New files get the permission bits 0777 less the umask and an existing
// file keeps its bits, unless exact_mode gives the bits the file ends with whatever the umask
// (Windows keeps no such bits and ignores it). Errors read "无法打开 <path>：<reason>" or
// "无法写入 <path>：<reason>".
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text,
                                               std::optional<unsigned> exact_mode = std::nullopt);

// The part of ReadFileTail shared by the systems. window holds the file's last max_bytes + 1
// bytes when the file is longer than max_bytes (its first byte is the one just before the last
// max_bytes), or the whole file otherwise (starts_file).
FileTail WholeLinesOf(std::string window, bool starts_file);

}  // namespace brindle::platform::sys
