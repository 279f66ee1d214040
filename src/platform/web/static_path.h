#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::web {

// Which file-name rules confine a static path: the Windows ones add the names and characters that
// Windows resolves to something other than a plain file below the root.
enum class PathRules { kPosix, kWindows };

// The rules of the system the agent runs on.
PathRules NativePathRules();

// The file below root that the decoded request path under /static names ("css/app.css" or
// "/css/app.css"). Refused: an empty path, NUL, any ".." segment; under Windows rules also
// backslashes, ':' (drive letters, alternate data streams), the characters < > " | ? * and control
// bytes, a segment ending in '.' or ' ', and device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-9, LPT0-9 and COM or LPT with a superscript 1-3, in any case, also with an extension) as a
// segment's base name.
std::expected<std::filesystem::path, Error> ResolveStaticPath(const std::filesystem::path& root,
                                                              std::string_view decoded_relative,
                                                              PathRules rules);

}  // namespace brindle::platform::web
