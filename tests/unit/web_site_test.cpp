#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "default_log_capture.h"
#include "platform/web/context.h"
#include "platform/web/http_date.h"
#include "platform/web/site.h"
#include "platform/web/static_files.h"
#include "temp_dir.h"

namespace brindle::platform::web {
namespace {

void Write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class WebSite : public testing::Test {
 protected:
  WebSite() {
    Write(dir_.path() / "views/page.html", "<p><<<.RouterPattern>>> <<<.value>>></p>");
    routes_.AddFixed("/plain", "Plain", [](Context& context) { context.Write("text"); });
    routes_.AddFixed("/fails", "Fails", [](Context&) { throw std::runtime_error("broken"); });
    routes_.AddFixed("/missing", "Missing", [](Context& context) { context.Render("nowhere.html"); });
    routes_.AddController("/", "Page", {{"Show", [](Context& context) {
                                           context.Data()["value"] = std::string("<b>");
                                           context.Render("page.html");
                                         }}});
  }

  Reply Serve(std::string_view method, std::string_view target) {
    const Site site(routes_, TemplateSet::Load(dir_.path() / "views", "<<<", ">>>").value(), dir_.path());
    return site.Serve({.method = method, .target = target, .header = [](std::string_view) { return std::string_view(); }});
  }

  test::TempDir dir_;
  Routes routes_;
};

TEST_F(WebSite, RunsActionsAndLabelsTheirAnswers) {
  const Reply plain = Serve("GET", "http://example.com/plain?x=1");
  EXPECT_EQ(plain.body, "text");
  EXPECT_EQ(*plain.FindHeader("Content-Type"), "text/plain; charset=utf-8");

  const Reply page = Serve("POST", "/Page/Show/extra");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>/Page/Show/* &lt;b&gt;</p>");
  EXPECT_EQ(*page.FindHeader("Content-Type"), "text/html; charset=utf-8");
}

// Origin-form targets take a shortcut past the absolute-URL check; every form must still reach the
// same path.
TEST_F(WebSite, FindsThePathInEveryFormOfTarget) {
  const struct {
    std::string_view target;
    int status;
  } cases[] = {
      {"/plain", 200},
      {"/plain?x=1", 200},
      {"/plain/?x=/fails", 200},
      {"/?/plain", 404},
      {"plain", 200},
      {"http://example.com/plain", 200},
      {"HTTPS://example.com:8080/plain?x", 200},
      {"hTtP://example.com?/plain", 404},
      {"http://example.com", 404},
      {"http:/plain", 404},
      {"/http://example.com/plain", 404},
      {"ftp://example.com/plain", 404},
  };
  for (const auto& c : cases) {
    const Reply reply = Serve("GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "text") << c.target;
    }
  }
}

TEST_F(WebSite, TurnsFaultsIntoStatuses) {
  test::DefaultLogCapture captured;
  const Reply thrown = Serve("GET", "/fails");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "");
  const auto records = captured.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kCritical);
  EXPECT_EQ(records[0].text, "处理 /fails 的 Web 动作出错：broken");
  const Reply missing = Serve("GET", "/missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");
  EXPECT_FALSE(missing.FindHeader("Content-Type").has_value());

  EXPECT_EQ(Serve("GET", "/nowhere").status, 404);
  EXPECT_EQ(Serve("get", "/plain").status, 405);
  const Reply bad = Serve("GET", "/pl%4");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.close);
}

class WebFileReply : public testing::Test {
 protected:
  WebFileReply() { Write(file_, "0123456789"); }

  Reply Get(std::string_view range, std::string_view if_range = "", std::string_view since = "") {
    return FileReply(file_, {.method = "GET", .path = "/static/f.txt", .if_modified_since = since, .range = range,
                             .if_range = if_range});
  }

  test::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "f.txt";
};

TEST_F(WebFileReply, ServesRangesOnlyWhenTheyAreSensibleAndCurrent) {
  const Reply one = Get("bytes=3-4");
  EXPECT_EQ(one.status, 206);
  ASSERT_EQ(one.pieces.size(), 1u);
  EXPECT_EQ(one.pieces[0].span->offset, 3u);
  EXPECT_EQ(one.pieces[0].span->length, 2u);

  // Overlapping ranges that add up to more than the file are ignored: the whole file, once.
  const Reply excessive = Get("bytes=0-9,0-9");
  EXPECT_EQ(excessive.status, 200);
  EXPECT_EQ(excessive.ContentLength(), 10u);

  const std::string modified(*one.FindHeader("Last-Modified"));
  EXPECT_EQ(Get("bytes=3-4", modified).status, 206);
  EXPECT_EQ(Get("bytes=3-4", "Mon, 01 Jan 2001 00:00:00 GMT").status, 200);  // changed since: whole file
  EXPECT_EQ(Get("bytes=3-4", "\"some-etag\"").status, 200);

  EXPECT_EQ(Get("", "", modified).status, 304);
  EXPECT_EQ(Get("", "", "not a date").status, 200);
  EXPECT_EQ(Get("bytes=10-").status, 416);
}

TEST_F(WebFileReply, StaticLookupStaysInsideItsFolderUnderEitherRules) {
  Write(dir_.path() / "static/a.txt", "a");
  Write(dir_.path() / "secret.txt", "s");
  for (const PathRules rules : {PathRules::kPosix, PathRules::kWindows}) {
    const auto serve = [&](std::string_view path) {
      return ServeStaticFile(dir_.path(), {.method = "GET", .path = path}, rules);
    };
    EXPECT_TRUE(serve("/static/a.txt").has_value());
    EXPECT_FALSE(serve("/static/../secret.txt").has_value());
    EXPECT_FALSE(serve("/static/sub/../../secret.txt").has_value());
    EXPECT_FALSE(serve("/staticsecret.txt").has_value());
    EXPECT_FALSE(serve("/secret.txt").has_value());
    EXPECT_FALSE(ServeStaticFile(dir_.path(), {.method = "DELETE", .path = "/static/a.txt"}, rules).has_value());
  }
  const auto windows = [&](std::string_view path) {
    return ServeStaticFile(dir_.path(), {.method = "GET", .path = path}, PathRules::kWindows);
  };
  for (const std::string_view refused : {"/static/..\\secret.txt", "/static/C:\\secret.txt", "/static/a.txt:stream",
                                         "/static/CON", "/static/nul.txt", "/static/a.txt."}) {
    EXPECT_FALSE(windows(refused).has_value()) << refused;
  }
}

// The site asks for a file only when the method and path allow one: the check must let through
// every request a file could answer, and nothing else may find a file.
TEST_F(WebFileReply, OnlyRequestsThatMayBeForAFileFindOne) {
  for (const char* name : {"static/app.css", "static/sub/index.html", "static/robots.txt", "favicon.ico",
                           "staticx/app.css", "index/acl", "app.css"}) {
    Write(dir_.path() / name, "x");
  }
  const struct {
    std::string_view method;
    std::string_view path;
    bool may;
    bool answered;
  } cases[] = {
      {"GET", "/static/app.css", true, true},
      {"HEAD", "/static/app.css", true, true},
      {"GET", "/static", true, true},  // a directory: 403
      {"GET", "/static/", true, true},
      {"GET", "/static/sub/", true, true},
      {"GET", "/static//app.css", true, true},
      {"GET", "/static/missing.css", true, false},
      {"GET", "/favicon.ico", true, true},
      {"GET", "/robots.txt", true, true},
      {"HEAD", "/robots.txt", true, true},
      {"POST", "/static/app.css", false, false},
      {"get", "/static/app.css", false, false},
      {"PUT", "/favicon.ico", false, false},
      {"GET", "/staticx/app.css", false, false},
      {"GET", "/Static/app.css", false, false},
      {"GET", "/favicon.ico/", false, false},
      {"GET", "/app.css", false, false},
      {"GET", "/index/acl", false, false},
      {"GET", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayBeStaticFile(c.method, c.path), c.may) << c.method << " " << c.path;
    EXPECT_EQ(ServeStaticFile(dir_.path(), {.method = c.method, .path = c.path}, PathRules::kPosix).has_value(),
              c.answered)
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace brindle::platform::web
