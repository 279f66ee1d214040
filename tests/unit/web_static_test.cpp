#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/sys/files/path.h"
#include "platform/web/mime.h"
#include "platform/web/path_clean.h"
#include "platform/web/range.h"
#include "platform/web/static_path.h"

namespace brindle::platform::web {
namespace {

namespace fs = std::filesystem;

TEST(WebStaticPath, ConfinesRequestsBelowTheRoot) {
  struct Case {
    std::string path;
    bool posix_ok;
    bool windows_ok;
    std::vector<std::string> segments;  // below root, when accepted
  };
  const std::vector<Case> cases = {
      {"css/app.css", true, true, {"css", "app.css"}},
      {"/css/app.css", true, true, {"css", "app.css"}},
      {"//css/./app.css", true, true, {"css", "app.css"}},
      {"favicon.ico", true, true, {"favicon.ico"}},
      {"a/...b/x", true, true, {"a", "...b", "x"}},
      {"console.txt", true, true, {"console.txt"}},
      {"com10", true, true, {"com10"}},
      {"conin", true, true, {"conin"}},
      {"dir/x.y.z", true, true, {"dir", "x.y.z"}},
      {"", false, false, {}},
      {"/", false, false, {}},
      {"./.", false, false, {}},
      {"..", false, false, {}},
      {"../x", false, false, {}},
      {"a/../../x", false, false, {}},
      {"a/../b", false, false, {}},
      {"a/..", false, false, {}},
      {std::string("a\0b", 3), false, false, {}},
      // Names only Windows reads specially.
      {"C:/x", true, false, {"C:", "x"}},
      {"C:x", true, false, {"C:x"}},
      {"a:b", true, false, {"a:b"}},
      {"file.txt::$DATA", true, false, {"file.txt::$DATA"}},
      {"a\\b", true, false, {"a\\b"}},
      {"..\\x", true, false, {"..\\x"}},
      {"CON", true, false, {"CON"}},
      {"con", true, false, {"con"}},
      {"con.txt", true, false, {"con.txt"}},
      {"dir/nul", true, false, {"dir", "nul"}},
      {"Nul.tar.gz", true, false, {"Nul.tar.gz"}},
      {"PRN", true, false, {"PRN"}},
      {"aux.js", true, false, {"aux.js"}},
      {"COM1", true, false, {"COM1"}},
      {"com9.log", true, false, {"com9.log"}},
      {"LPT1", true, false, {"LPT1"}},
      {"lpt9", true, false, {"lpt9"}},
      {"COM0", true, false, {"COM0"}},
      {"lpt0.txt", true, false, {"lpt0.txt"}},
      {"COM\xC2\xB9", true, false, {"COM\xC2\xB9"}},
      {"lpt\xC2\xB2.js", true, false, {"lpt\xC2\xB2.js"}},
      {"Com\xC2\xB3 .txt", true, false, {"Com\xC2\xB3 .txt"}},
      {"CONIN$", true, false, {"CONIN$"}},
      {"conout$.log", true, false, {"conout$.log"}},
      {"con .txt", true, false, {"con .txt"}},
      {"x.", true, false, {"x."}},
      {"dir./x", true, false, {"dir.", "x"}},
      {"...", true, false, {"..."}},
      {"x ", true, false, {"x "}},
      {"a?b", true, false, {"a?b"}},
      {"a*b", true, false, {"a*b"}},
      {"a\"b", true, false, {"a\"b"}},
      {"a\x01" "b", true, false, {"a\x01" "b"}},
  };
  const fs::path root = fs::path("srv") / "static";
  for (const auto& [path, posix_ok, windows_ok, segments] : cases) {
    fs::path expected = root;
    // Segments are UTF-8, as the server's paths are, whatever the system's code page.
    for (const auto& segment : segments) expected /= sys::PathFromUtf8(segment).value();
    for (const auto rules : {PathRules::kPosix, PathRules::kWindows}) {
      bool ok = rules == PathRules::kPosix ? posix_ok : windows_ok;
#ifdef _WIN32
      // On Windows itself ':' and '\' keep their meaning in any path, so even the Posix rules
      // cannot hand those names back; the last lexical check or the separator decides instead.
      if (rules == PathRules::kPosix && path.find_first_of(":\\") != std::string::npos) continue;
#endif
      const auto resolved = ResolveStaticPath(root, path, rules);
      const char* rules_name = rules == PathRules::kPosix ? "posix" : "windows";
      if (!ok) {
        EXPECT_FALSE(resolved.has_value()) << rules_name << " " << path << " gave " << sys::Utf8FromPath(*resolved);
        continue;
      }
      ASSERT_TRUE(resolved.has_value()) << rules_name << " " << path << ": " << resolved.error().message;
      EXPECT_EQ(*resolved, expected) << rules_name << " " << path;
    }
  }
}

TEST(WebStaticPath, NamesWhyAPathIsRefused) {
  const struct {
    std::string path;
    PathRules rules;
    std::string message;
  } cases[] = {
      {std::string("a\0b", 3), PathRules::kPosix, "拒绝静态文件路径 \"\"：含有 NUL 字节"},
      {"a/../b", PathRules::kPosix, "拒绝静态文件路径 \"a/../b\"：含有上级目录段“..”"},
      {"./.", PathRules::kPosix, "拒绝静态文件路径 \"./.\"：没有指向任何文件"},
      {"a:b", PathRules::kWindows, "拒绝静态文件路径 \"a:b\"：含有 Windows 另作他用的字符"},
      {"dir./x", PathRules::kWindows, "拒绝静态文件路径 \"dir./x\"：有一段以点或空格结尾"},
      {"dir/nul", PathRules::kWindows, "拒绝静态文件路径 \"dir/nul\"：含有设备名"},
#ifdef _WIN32
      // Only Windows itself reads the backslash as a separator, which the last lexical check catches.
      {"..\\x", PathRules::kPosix, "拒绝静态文件路径 \"..\\x\"：超出了静态文件夹"},
#endif
  };
  for (const auto& c : cases) {
    const auto resolved = ResolveStaticPath(fs::path("srv") / "static", c.path, c.rules);
    ASSERT_FALSE(resolved.has_value()) << c.message;
    EXPECT_EQ(resolved.error().message, c.message);
  }
}

TEST(WebStaticPath, RefusesDotDotThatArrivedEscaped) {
  for (const std::string raw : {"%2e%2e/secret", "a/%2E%2E/%2e%2e/secret", ".%2e/x"}) {
    const auto decoded = PercentDecodePath(raw);
    ASSERT_TRUE(decoded.has_value()) << raw;
    for (const auto rules : {PathRules::kPosix, PathRules::kWindows}) {
      EXPECT_FALSE(ResolveStaticPath("root", *decoded, rules).has_value()) << raw;
    }
  }
}

TEST(WebStaticPath, NameThatIsNotUtf8IsRefusedWhereNamesAreUnicode) {
  // Escapes carry any byte. A Windows name is UTF-16, so such bytes name no file there (and must
  // not throw on the way); a POSIX name is bytes and takes them.
  constexpr bool kNamesAreBytes = std::is_same_v<fs::path::value_type, char>;
  for (const std::string raw : {"%FF.js", "a/%C8%D5%D6%BE.txt", "%ED%A0%80", "%C0%AF"}) {
    const auto decoded = PercentDecodePath(raw);
    ASSERT_TRUE(decoded.has_value()) << raw;
    const auto resolved = ResolveStaticPath("root", *decoded, NativePathRules());
    EXPECT_EQ(resolved.has_value(), kNamesAreBytes) << raw;
    if (!resolved) {
      EXPECT_EQ(resolved.error().message, "拒绝静态文件路径 \"" + *decoded + "\"：不是有效的 UTF-8");
    }
  }
}

TEST(WebStaticPath, NativeRulesFollowTheSystem) {
  // The standard library knows its system: a backslash separates names on Windows only.
  const bool backslash_separates = std::filesystem::path("a\\b").has_parent_path();
  EXPECT_EQ(NativePathRules(), backslash_separates ? PathRules::kWindows : PathRules::kPosix);
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string ManyRanges(std::size_t count) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < count; ++i) header += (i == 0 ? "" : ",") + std::to_string(i) + "-" + std::to_string(i);
  return header;
}

TEST(WebRange, ParsesByteRanges) {
  struct Case {
    std::string header;
    std::uint64_t size;
    bool unsatisfiable;
    std::vector<ByteRange> ranges;  // empty: serve the whole file
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, false, {{0, 99}}},
      {"bytes=10-10", 1000, false, {{10, 10}}},
      {"bytes=500-", 1000, false, {{500, 999}}},
      {"bytes=-200", 1000, false, {{800, 999}}},
      {"bytes=-2000", 1000, false, {{0, 999}}},
      {"bytes=900-5000", 1000, false, {{900, 999}}},
      {"bytes=999-999", 1000, false, {{999, 999}}},
      {" bytes=1-2 ", 1000, false, {{1, 2}}},
      {"bytes=0-0,-1", 1000, false, {{0, 0}, {999, 999}}},
      {"bytes=0-1, 5-9 ,\t20-", 30, false, {{0, 1}, {5, 9}, {20, 29}}},
      {"bytes=0-1,,4-5", 10, false, {{0, 1}, {4, 5}}},
      {"bytes=5-9,0-1", 10, false, {{5, 9}, {0, 1}}},
      {"bytes=0-4,100-200", 10, false, {{0, 4}}},
      {"bytes=0-1,9999-", 1000, false, {{0, 1}}},
      // Unsatisfiable.
      {"bytes=1000-", 1000, true, {}},
      {"bytes=1000-2000", 1000, true, {}},
      {"bytes=1000-1001,2000-", 1000, true, {}},
      {"bytes=-0", 1000, true, {}},
      {"bytes=0-0", 0, true, {}},
      {"bytes=-5", 0, true, {}},
      {"bytes=0-", 0, true, {}},
      // Malformed or not about bytes: ignored.
      {"", 1000, false, {}},
      {"bytes=", 1000, false, {}},
      {"bytes=,", 1000, false, {}},
      {"bytes=abc", 1000, false, {}},
      {"bytes=5", 1000, false, {}},
      {"bytes=-", 1000, false, {}},
      {"bytes=5-3", 1000, false, {}},
      {"bytes=0-1,x", 1000, false, {}},
      {"bytes=--5", 1000, false, {}},
      {"bytes=1-2-3", 1000, false, {}},
      {"bytes=+1-2", 1000, false, {}},
      {"bytes=0x10-20", 1000, false, {}},
      {"Bytes=0-1", 1000, false, {}},
      {"items=0-1", 1000, false, {}},
      {"bytes 0-1", 1000, false, {}},
      // Numbers past 64 bits count as very large rather than wrapping.
      {"bytes=0-99999999999999999999999", 1000, false, {{0, 999}}},
      {"bytes=-99999999999999999999999", 1000, false, {{0, 999}}},
      {"bytes=99999999999999999999999-", 1000, true, {}},
      {"bytes=18446744073709551616-18446744073709551617", 1000, true, {}},
      {"bytes=18446744073709551615-", kMax, true, {}},
      {"bytes=5-18446744073709551616", kMax, false, {{5, kMax - 1}}},
      {"bytes=-1", kMax, false, {{kMax - 1, kMax - 1}}},
  };
  for (const auto& [header, size, unsatisfiable, ranges] : cases) {
    const auto parsed = ParseRanges(header, size);
    if (unsatisfiable) {
      ASSERT_FALSE(parsed.has_value()) << header;
      EXPECT_EQ(parsed.error().kind, ErrorKind::kUnsatisfiable) << header;
      EXPECT_EQ(parsed.error().message, "Range 头所要的字节范围都不在文件之内") << header;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << header;
    EXPECT_EQ(*parsed, ranges) << header;
  }
}

TEST(WebRange, BoundsTheNumberOfRanges) {
  // A hundred ranges are served; with one more the whole file is (README, "Static files").
  constexpr std::size_t kLimit = 100;
  const auto at_limit = ParseRanges(ManyRanges(kLimit), 1000);
  ASSERT_TRUE(at_limit.has_value());
  ASSERT_EQ(at_limit->size(), kLimit);
  EXPECT_EQ(at_limit->back(), (ByteRange{kLimit - 1, kLimit - 1}));

  const auto over_limit = ParseRanges(ManyRanges(kLimit + 1), 1000);
  ASSERT_TRUE(over_limit.has_value());
  EXPECT_TRUE(over_limit->empty());

  const auto absurd = ParseRanges(ManyRanges(100000), 1000);
  ASSERT_TRUE(absurd.has_value());
  EXPECT_TRUE(absurd->empty());
}

TEST(WebMime, KnowsTheServedTypes) {
  struct Case {
    std::string extension, type;
  };
  const std::vector<Case> cases = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".JPEG", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".jsx", "application/octet-stream"},
      {".htmlx", "application/octet-stream"},
      {"..js", "application/octet-stream"},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(MimeType(extension), type) << extension;
}

TEST(WebMime, TakesTheExtensionAsPathGivesIt) {
  EXPECT_EQ(MimeType(std::filesystem::path("static/Logo.PNG").extension().string()), "image/png");
}

}  // namespace
}  // namespace brindle::platform::web
