#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::tool {

using platform::Error;

// The program directory R: the executable's full path cut just after its last separator, or
// empty when that path cannot be obtained (paths under R then become relative).
std::string GetRootPath();
// The part of `path` up to and including its last `separator`; empty when there is none.
std::string DirectoryWithSeparator(std::string_view path, char separator);

// Joins base with a relative path written with "/", normalised, in the platform's own separators.
std::string JoinPath(std::string_view base, std::string_view relative);

// Makes sure path is a directory, creating it and its parents (0777) when missing.
std::expected<void, Error> CheckDir(const std::string& path);
// Whether the file exists; an error for anything but "does not exist".
std::expected<bool, Error> FileExists(const std::string& path);
// The whole file; callers usually take an error as empty content.
std::expected<std::string, Error> GetFileContents(const std::string& path);
// Writes text as the file's whole content, replacing the old content atomically.
std::expected<void, Error> PutFileContents(const std::string& path, std::string_view text);

// The MC request signature: MD5 of name=value pairs sorted by name, joined with "&", neither
// part escaped, followed directly by the secret; 32 lowercase hex digits.
std::expected<std::string, Error> SignUrlMd5(std::string_view secret, const std::map<std::string, std::string>& params);

// R + runtime/logs, created when missing (a failure is ignored).
std::string GetLogPath();
// GetLogPath() joined with system.log.
std::string GetLogFileName();

}  // namespace brindle::tool
