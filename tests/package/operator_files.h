#pragma once

// What the package tests check in the files an operator opens: the encodings the packages promise
// (Windows: UTF-8 with a byte order mark and CRLF, registry files as regedit reads them; Linux: UTF-8
// and LF) and the browser policies the files carry.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
// The placeholders an operator replaces with the page's own origin (Chromium) and host (Firefox).
inline constexpr std::string_view kPlaceholderOrigin = "https://portal.example.com";
inline constexpr std::string_view kPlaceholderHost = "portal.example.com";

std::string ReadBytes(const std::filesystem::path& file);

// Empty when the two are the same; otherwise where they first differ, with a few bytes of each, so
// that a failure does not print whole files.
std::string FirstDifference(std::string_view actual, std::string_view expected);

// A text as the Windows packages carry it: the byte order mark first, every LF after a CR.
std::string WindowsText(std::string_view lf_text);

// Why `bytes` is not text as Notepad on Windows should get it (UTF-8 with a byte order mark, CRLF
// line ends only), or nothing when it is.
std::expected<void, std::string> CheckWindowsText(std::string_view bytes);
// Why `bytes` is not text as the Linux packages carry it (UTF-8, no byte order mark, LF only).
std::expected<void, std::string> CheckLinuxText(std::string_view bytes);

// A registry file as regedit and `reg import` take it: the keys with their values, each value as
// the file writes it after '=' with a string's quotes and escapes removed ("dword:00000001" stays).
using RegistryValues = std::map<std::string, std::string>;
using RegistryKeys = std::map<std::string, RegistryValues>;
// Reads a file in either form regedit writes: UTF-16LE with its byte order mark, or plain ASCII;
// "Windows Registry Editor Version 5.00" as its first line, CRLF line ends, then blank lines, ";"
// comments, "[key]" lines and "name"=value lines below a key. Anything else is an error naming the
// line.
std::expected<RegistryKeys, std::string> ParseRegistryFile(std::string_view bytes);

// What would make an archive's bytes differ between two builds of the same commit, read from a
// listing in the form `tar tv` prints (one entry a line, blank-separated columns, the name last):
// names out of order, or entries whose time (the columns from `time_column`, `time_width` of them)
// is not the one time all the others carry. Empty when there is nothing.
struct ListingColumns {
  std::size_t time_column;
  std::size_t time_width;
  std::size_t name_column;
};
std::vector<std::string> ArchiveListingProblems(std::string_view listing, ListingColumns columns);

}  // namespace brindle::test
