#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/svc/service_parent.h"

namespace brindle::platform::svc {
namespace {

// Each parent name in the agent's own sessions 0, 1 and 2, first on Windows, then under Wine.
TEST(SvcIsServiceManagerParent, NeedsServicesExeAndSessionZeroOrWine) {
  struct Case {
    std::string parent;
    std::array<bool, 3> on_windows;  // sessions 0, 1, 2
    std::array<bool, 3> under_wine;
  };
  const std::vector<Case> cases = {
      {"services.exe", {true, false, false}, {true, true, true}},
      {"SERVICES.EXE", {true, false, false}, {true, true, true}},
      {"Services.Exe", {true, false, false}, {true, true, true}},
      {"services.exe.bak", {false, false, false}, {false, false, false}},
      {"xservices.exe", {false, false, false}, {false, false, false}},
      {"services", {false, false, false}, {false, false, false}},
      {"services.exe ", {false, false, false}, {false, false, false}},
      {"cmd.exe", {false, false, false}, {false, false, false}},
      {"", {false, false, false}, {false, false, false}},
  };
  for (const auto& [parent, on_windows, under_wine] : cases) {
    for (std::uint32_t session = 0; session < 3; ++session) {
      EXPECT_EQ(IsServiceManagerParent(parent, session, false), on_windows[session])
          << "\"" << parent << "\" in session " << session;
      EXPECT_EQ(IsServiceManagerParent(parent, session, true), under_wine[session])
          << "\"" << parent << "\" in session " << session << " under Wine";
    }
  }
}

}  // namespace
}  // namespace brindle::platform::svc
