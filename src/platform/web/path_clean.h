#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::web {

// Decodes %XX escapes of a request path; a malformed escape ("%zz", "%4") or a decoded NUL byte is
// an error, because either would let two spellings of a path reach different files or routes.
std::expected<std::string, Error> PercentDecodePath(std::string_view raw);

// The lexical form of a URL path: always starts with "/", repeated slashes collapse, "." segments
// vanish, ".." drops the previous segment but never climbs above the root, and a trailing slash is
// kept only when the input had one and the result is not just "/".
std::string CleanPath(std::string_view path);

// True exactly when CleanPath(path) == path; cheaper than cleaning, for paths that mostly are clean.
bool IsCleanPath(std::string_view path);

// The segments of a "/"-separated path, leaving out empty and "." ones; ".." segments are kept.
std::vector<std::string_view> PathSegments(std::string_view path);

}  // namespace brindle::platform::web
