#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::sys {

// Reads a whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
std::expected<std::string, Error> ReadFile(const std::string& path);

// Replaces the file's content so that readers see either the old or the new text, never a
// truncated one: the text goes to a temporary file in the same directory, is flushed to disk and
// renamed over the target. New files get the permission bits 0777 less the umask; an existing
// file keeps its bits. Errors read "open <path>: <reason>" or "write <path>: <reason>".
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace brindle::platform::sys
