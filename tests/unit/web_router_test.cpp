#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/web/path_clean.h"
#include "platform/web/router.h"

namespace brindle::platform::web {
namespace {

TEST(WebPathClean, CleansLexically) {
  struct Case {
    std::string input, cleaned;
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/..//", "/"},
      {"/./", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& [input, cleaned] : cases) EXPECT_EQ(CleanPath(input), cleaned) << input;
}

// The router skips cleaning for clean paths, so the check must agree with cleaning on every path:
// here all paths of up to seven characters made of "/", "." and "a".
TEST(WebPathClean, KnowsACleanPathWithoutCleaningIt) {
  std::vector<std::string> paths = {""};
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  int clean = 0;
  for (const auto& path : paths) {
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << path;
    clean += IsCleanPath(path) ? 1 : 0;
  }
  EXPECT_GT(clean, 0);
}

TEST(WebPercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;  // nullopt when refused
  };
  const std::vector<Case> cases = {
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"/%2e%2E/x", "/../x"},
      {"/%2F", "//"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/a+b", "/a+b"},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"/%g0", std::nullopt},
      {"/a%00b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [raw, decoded] : cases) {
    const auto result = PercentDecodePath(raw);
    if (decoded) {
      ASSERT_TRUE(result.has_value()) << raw << ": " << result.error().message;
      EXPECT_EQ(*result, *decoded) << raw;
    } else {
      EXPECT_FALSE(result.has_value()) << raw;
    }
  }
}

TEST(WebPercentDecode, NamesTheBadEscape) {
  const auto result = PercentDecodePath("/x%zzy");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, R"(路径中的 URL 转义 "%zz" 无效)");
}

TEST(WebPercentDecode, NamesTheFaultThatComesFirst) {
  const struct {
    std::string raw;
    std::string message;
  } cases[] = {
      {std::string("/a\0b%zz", 7), "路径中有 NUL 字节"},
      {std::string("/%zz\0", 5), R"(路径中的 URL 转义 "%zz" 无效)"},
      {std::string("/%00%zz", 7), "路径中有转义的 NUL 字节（%00）"},
      {std::string("/%zz%00", 7), R"(路径中的 URL 转义 "%zz" 无效)"},
      {std::string("/%00\0", 5), "路径中有转义的 NUL 字节（%00）"},
      {std::string("/a\0b", 4), "路径中有 NUL 字节"},
      {std::string("/\0%00", 5), "路径中有 NUL 字节"},
      {std::string("/%0\0", 4), std::string(R"(路径中的 URL 转义 "%0)") + '\0' + R"(" 无效)"},
      {"/%%00", R"(路径中的 URL 转义 "%%0" 无效)"},
      {"/%41%00", "路径中有转义的 NUL 字节（%00）"},
  };
  for (const auto& c : cases) {
    const auto result = PercentDecodePath(c.raw);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

Router AgentRouter() {
  Router router;
  router.AddFixed("/", "Index");
  router.AddFixed("/acl.js", "Js");
  router.AddController("/", "Index", {"Index", "Js", "Acl", "Reset", "Test"});
  return router;
}

TEST(WebRouter, MatchesTheAgentRoutes) {
  struct Case {
    std::string path;
    std::string action;   // empty when nothing matches
    std::string pattern;
  };
  const std::vector<Case> cases = {
      {"/", "Index", "/"},
      {"", "Index", "/"},
      {"//", "Index", "/"},
      {"/acl.js", "Js", "/acl.js"},
      {"/acl.js/", "Js", "/acl.js"},
      {"/index/acl", "Acl", "/index/acl/*"},
      {"/Index/Acl", "Acl", "/Index/Acl/*"},
      {"/index/index", "Index", "/index/index/*"},
      {"/Index/Index", "Index", "/Index/Index/*"},
      {"/index/js", "Js", "/index/js/*"},
      {"/index/reset", "Reset", "/index/reset/*"},
      {"/Index/Reset", "Reset", "/Index/Reset/*"},
      {"/index/test", "Test", "/index/test/*"},
      {"/Index/Test", "Test", "/Index/Test/*"},
      // Further segments after a controller route.
      {"/index/acl/x", "Acl", "/index/acl/*"},
      {"/index/acl/x/y", "Acl", "/index/acl/*"},
      {"/Index/Acl/x/y/", "Acl", "/Index/Acl/*"},
      // Matching is on the cleaned path.
      {"/index/acl/", "Acl", "/index/acl/*"},
      {"/index/./acl", "Acl", "/index/acl/*"},
      {"/x/../index/acl", "Acl", "/index/acl/*"},
      {"//index//acl", "Acl", "/index/acl/*"},
      {"/../acl.js", "Js", "/acl.js"},
      // Other mixtures of case, bare controllers and unknown actions.
      {"/INDEX/ACL", "", ""},
      {"/index/Acl", "", ""},
      {"/Index/acl", "", ""},
      {"/ACL.JS", "", ""},
      {"/index", "", ""},
      {"/Index", "", ""},
      {"/index/", "", ""},
      {"/index/return", "", ""},
      {"/index/aclx", "", ""},
      {"/indexacl", "", ""},
      {"/acl", "", ""},
      {"/acl.js/x", "", ""},
      // A trailing ".json", ".xml" or ".html" on the last segment is dropped for a second try.
      {"/index/acl.json", "Acl", "/index/acl/*"},
      {"/Index/Acl.xml", "Acl", "/Index/Acl/*"},
      {"/index/reset.html", "Reset", "/index/reset/*"},
      {"/index/acl.json/", "Acl", "/index/acl/*"},
      {"/acl.js.json", "Js", "/acl.js"},
      {"/acl.js.html", "Js", "/acl.js"},
      {"/index/acl.JSON", "", ""},
      {"/index/acl.htm", "", ""},
      {"/index/acl.txt", "", ""},
      {"/index/acl.json.json", "", ""},
      {"/index.json/acl", "", ""},
      {"/index/return.json", "", ""},
      {"/index.json", "", ""},
      {"/.json", "", ""},
  };
  const Router router = AgentRouter();
  for (const auto& [path, action, pattern] : cases) {
    const auto match = router.Match(path);
    if (action.empty()) {
      EXPECT_FALSE(match.has_value()) << path << " reached " << match->action;
      continue;
    }
    ASSERT_TRUE(match.has_value()) << path;
    EXPECT_EQ(match->action, action) << path;
    EXPECT_EQ(match->pattern, pattern) << path;
  }
}

TEST(WebRouter, PlacesControllersUnderAPrefixAndLetsFixedRoutesWin) {
  Router router;
  router.AddController("/api/", "Admin", {"Users"});
  router.AddFixed("/api/admin/users/me", "Me");
  struct Case {
    std::string path, action, pattern;
  };
  const std::vector<Case> cases = {
      {"/api/admin/users", "Users", "/api/admin/users/*"},
      {"/api/Admin/Users/1", "Users", "/api/Admin/Users/*"},
      {"/api/admin/users/me", "Me", "/api/admin/users/me"},
      {"/admin/users", "", ""},
  };
  for (const auto& [path, action, pattern] : cases) {
    const auto match = router.Match(path);
    if (action.empty()) {
      EXPECT_FALSE(match.has_value()) << path;
      continue;
    }
    ASSERT_TRUE(match.has_value()) << path;
    EXPECT_EQ(match->action, action) << path;
    EXPECT_EQ(match->pattern, pattern) << path;
  }
}

TEST(WebRouter, EmptyRouterMatchesNothing) {
  EXPECT_FALSE(Router().Match("/").has_value());
}

TEST(WebRouter, KnowsExactlyTheSixteenMethods) {
  struct Case {
    std::string method;
    bool known;
  };
  const std::vector<Case> cases = {
      {"GET", true},       {"POST", true},      {"PUT", true},     {"DELETE", true},
      {"PATCH", true},     {"OPTIONS", true},   {"HEAD", true},    {"TRACE", true},
      {"CONNECT", true},   {"MKCOL", true},     {"COPY", true},    {"MOVE", true},
      {"PROPFIND", true},  {"PROPPATCH", true}, {"LOCK", true},    {"UNLOCK", true},
      {"get", false},      {"Get", false},      {"GET ", false},   {"", false},
      {"PURGE", false},    {"SEARCH", false},   {"GETX", false},   {"LOC", false},
  };
  for (const auto& [method, known] : cases) EXPECT_EQ(IsKnownMethod(method), known) << method;
}

}  // namespace
}  // namespace brindle::platform::web
