#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/web/reply.h"
#include "platform/web/static_path.h"

namespace brindle::platform::web {

// The parts of a request that static files look at.
struct FileRequest {
  std::string_view method = {};
  std::string_view path = {};  // percent-decoded, not cleaned
  std::string_view if_modified_since = {};
  std::string_view range = {};
  std::string_view if_range = {};
};

// Whether ServeStaticFile can answer the request at all, judged by its method and path alone, so
// that other requests skip it and the file headers it reads.
bool MayBeStaticFile(std::string_view method, std::string_view path);

// Answers GET and HEAD for /static/... from working_dir/static, and /favicon.ico and /robots.txt
// from working_dir (then working_dir/static). Nothing when the request is not for such a file or
// the file does not exist, so routing goes on; a directory is 403 unless the path ends in "/" and
// the directory holds index.html.
std::optional<Reply> ServeStaticFile(const std::filesystem::path& working_dir, const FileRequest& request,
                                     PathRules rules);

// The reply for an existing regular file: Last-Modified and If-Modified-Since, Accept-Ranges and
// Range (one range 206, several multipart/byteranges, none satisfiable 416).
Reply FileReply(const std::filesystem::path& file, const FileRequest& request);

}  // namespace brindle::platform::web
