#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

// The program directory R and the files the agent keeps below it. Paths are UTF-8 text, as the
// platform's file routines and the log take them.
namespace brindle::agent {

// The files below R, written with "/" and joined in the platform's own separators.
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kTokenFile = "runtime/token";
inline constexpr std::string_view kAddressFile = "runtime/addr";
inline constexpr std::string_view kLogFolder = "runtime/logs";
inline constexpr std::string_view kLogFile = "runtime/logs/system.log";
inline constexpr std::string_view kViewsFolder = "views";

// The token and the addresses are readable by every local user and writable by the agent's own
// account only, whatever the umask it was started with: whoever can write the token file changes
// the PC's identity. Folders the agent makes get 0755 for the same reason.
inline constexpr unsigned kRuntimeFileMode = 0644;
inline constexpr unsigned kRuntimeFolderMode = 0755;

// R: the executable's full path cut just after its last separator, or empty when that path cannot
// be obtained (paths under R then become relative).
std::string RootPath();
// The part of `path` up to and including its last `separator`; empty when there is none.
std::string DirectoryWithSeparator(std::string_view path, char separator);

// Joins base with a relative path written with "/", normalised, in the platform's own separators.
std::string JoinPath(std::string_view base, std::string_view relative);

// Makes sure path is a directory, creating it and its parents (0777) when missing.
std::expected<void, platform::Error> CheckDir(const std::string& path);
// Whether the file exists; an error for anything but "does not exist".
std::expected<bool, platform::Error> FileExists(const std::string& path);

// R's live log file, runtime/logs/system.log; its folder is created when missing (a failure shows
// when the log opens the file, which reports it).
std::string LogFileName();

}  // namespace brindle::agent
