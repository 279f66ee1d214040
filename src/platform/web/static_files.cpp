#include "platform/web/static_files.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/path.h"
#include "platform/web/error_page.h"
#include "platform/web/http_date.h"
#include "platform/web/mime.h"
#include "platform/web/range.h"

namespace brindle::platform::web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStaticPrefix = "/static";

// Four random 64-bit values give 64 hex digits, long enough that the boundary is not expected to
// occur inside the file's own bytes, where it would end a part early.
std::string RandomBoundary() {
  std::string boundary;
  for (int i = 0; i < 4; ++i) boundary += fmt::format("{:016x}", sys::RandomBelow(UINT64_MAX));
  return boundary;
}

bool IsFilePath(std::string_view path) { return path == "/favicon.ico" || path == "/robots.txt"; }

// "/static" itself or anything below it; "/staticx" is not ours.
bool IsStaticFolderPath(std::string_view path) {
  return path.starts_with(kStaticPrefix) && (path.size() == kStaticPrefix.size() || path[kStaticPrefix.size()] == '/');
}

// Order is preference: the first candidate present wins. A lookup that fails with an error counts
// as absent.
std::optional<fs::path> FirstExisting(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) return candidate;
  }
  return std::nullopt;
}

// The file a request path names, if it is one of ours and exists.
std::optional<fs::path> Locate(const fs::path& working_dir, std::string_view path, PathRules rules) {
  if (IsFilePath(path)) {
    const auto name = fs::path(path.substr(1));
    return FirstExisting({working_dir / name, working_dir / "static" / name});
  }
  if (!IsStaticFolderPath(path)) return std::nullopt;
  std::string_view relative = path.substr(kStaticPrefix.size());
  const fs::path root = working_dir / "static";
  if (relative.find_first_not_of('/') == std::string_view::npos) return FirstExisting({root});
  auto resolved = ResolveStaticPath(root, relative, rules);
  if (!resolved) return std::nullopt;
  return FirstExisting({*resolved});
}

// Floored to whole seconds because HTTP dates carry no fraction: a file written at 10.5 s is
// announced as 10, and must still compare as unchanged when the client sends 10 back. An
// unreadable time becomes the default HttpTime.
HttpTime ModificationTime(const fs::path& file) {
  std::error_code ignored;
  const auto written = fs::last_write_time(file, ignored);
  if (ignored) return HttpTime{};
  return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
}

void AddRangePieces(Reply& reply, const std::vector<ByteRange>& ranges, std::uint64_t size,
                    std::string_view content_type) {
  reply.status = 206;
  if (ranges.size() == 1) {
    const auto& range = ranges.front();
    reply.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size));
    reply.SetHeader("Content-Type", std::string(content_type));
    // Both ends of a range are inclusive, so 0-99 becomes offset 0 with length 100.
    reply.pieces.push_back({.text = {}, .span = FileSpan{range.first, range.last - range.first + 1}});
    return;
  }
  const std::string boundary = RandomBoundary();
  reply.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& range = ranges[i];
    // The line break before every boundary but the first ends the preceding part's bytes; it
    // belongs to the delimiter, not to the file data.
    reply.pieces.push_back({.text = fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                                i == 0 ? "" : "\r\n", boundary, range.first, range.last, size,
                                                content_type),
                            .span = std::nullopt});
    reply.pieces.push_back({.text = {}, .span = FileSpan{range.first, range.last - range.first + 1}});
  }
  reply.pieces.push_back({.text = fmt::format("\r\n--{}--\r\n", boundary), .span = std::nullopt});
}

// Ranges that ask for more bytes in all than the file holds are treated as no ranges: a client
// cannot make one small file into a huge answer.
bool Excessive(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  // For a 100-byte file, 0-59 and 30-99 add up to 60 + 70 = 130 and are excessive, although each
  // fits alone. Overlapping bytes count every time they are asked for.
  std::uint64_t total = 0;
  for (const auto& range : ranges) {
    total += range.last - range.first + 1;
    if (total > size) return true;
  }
  return false;
}

}  // namespace

Reply FileReply(const fs::path& file, const FileRequest& request) {
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  if (error) return ErrorReply(404);
  const HttpTime modified = ModificationTime(file);
  const std::string content_type(MimeType(sys::Utf8FromPath(file.extension())));

  Reply reply;
  reply.SetHeader("Last-Modified", FormatHttpDate(modified));
  reply.SetHeader("Accept-Ranges", "bytes");
  if (const auto since = ParseHttpDate(request.if_modified_since); since && modified <= *since) {
    reply.status = 304;
    return reply;
  }

  reply.file = file;
  const bool range_applies = !request.range.empty() &&
                             (request.if_range.empty() || ParseHttpDate(request.if_range) == modified);
  if (range_applies) {
    auto ranges = ParseRanges(request.range, size);
    if (!ranges && ranges.error().kind == ErrorKind::kUnsatisfiable) {
      Reply refused = ErrorReply(416);
      refused.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
    if (ranges && !ranges->empty() && !Excessive(*ranges, size)) {
      AddRangePieces(reply, *ranges, size, content_type);
      return reply;
    }
  }
  reply.SetHeader("Content-Type", content_type);
  reply.pieces.push_back({.text = {}, .span = FileSpan{0, size}});
  return reply;
}

bool MayBeStaticFile(std::string_view method, std::string_view path) {
  return (method == "GET" || method == "HEAD") && (IsFilePath(path) || IsStaticFolderPath(path));
}

std::optional<Reply> ServeStaticFile(const fs::path& working_dir, const FileRequest& request, PathRules rules) {
  if (!MayBeStaticFile(request.method, request.path)) return std::nullopt;
  const auto found = Locate(working_dir, request.path, rules);
  if (!found) return std::nullopt;
  std::error_code error;
  if (!fs::is_directory(*found, error)) return FileReply(*found, request);
  const fs::path index = *found / "index.html";
  if (request.path.ends_with('/') && fs::is_regular_file(index, error)) return FileReply(index, request);
  return ErrorReply(403);
}

}  // namespace brindle::platform::web
