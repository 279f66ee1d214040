#include <gtest/gtest.h>

#include "platform/templates/template_set.h"
#include "platform/web/context.h"
#include "temp_dir.h"

namespace brindle::platform::web {
namespace {

TEST(WebContext, SendsHeaderNamesInTheirCanonicalForm) {
  const test::TempDir dir;
  const TemplateSet templates = TemplateSet::Load(dir.path(), "<<<", ">>>").value();
  Reply reply;
  Context context("GET", nullptr, "/", templates, reply);
  context.SetHeader("Content-type", "application/json");
  context.SetHeader("x-FORWARDED-for", "a");
  context.SetHeader("Cache-Control", "no-store");  // already canonical
  context.SetHeader("CONTENT-TYPE", "text/plain");  // the same header: replaced in place
  EXPECT_EQ(reply.HeaderLines(),
            "Content-Type: text/plain\r\nX-Forwarded-For: a\r\nCache-Control: no-store\r\n");
}

}  // namespace
}  // namespace brindle::platform::web
