#include <gtest/gtest.h>

#include "platform/svc/service_parent.h"

namespace brindle::platform::svc {
namespace {

TEST(SvcIsServiceManagerParent, NeedsServicesExeInSessionZeroOrAnySessionUnderWine) {
  struct Case {
    std::string parent;
    std::uint32_t session;
    bool under_wine;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"services.exe", 0, false, true},  {"SERVICES.EXE", 0, false, true}, {"Services.Exe", 1, true, true},
      {"services.exe", 1, false, false}, {"services.exe", 2, true, true},  {"cmd.exe", 0, false, false},
      {"explorer.exe", 1, true, false},  {"services", 0, false, false},    {"xservices.exe", 0, false, false},
      {"services.exe ", 0, false, false}, {"", 0, true, false},
  };
  for (const auto& [parent, session, under_wine, expected] : cases) {
    EXPECT_EQ(IsServiceManagerParent(parent, session, under_wine), expected)
        << parent << " session " << session << (under_wine ? " under Wine" : "");
  }
}

}  // namespace
}  // namespace brindle::platform::svc
