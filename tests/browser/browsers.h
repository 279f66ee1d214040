#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "browser/browser_process.h"
#include "browser/browser_setup.h"

namespace brindle::test {

// The browser engines the tests run pages in.
enum class Engine { kChromium, kFirefox };

inline constexpr Engine kEngines[] = {Engine::kChromium, Engine::kFirefox};

std::string EngineName(Engine engine);
// How GoogleTest shows the engine in a test's parameters.
void PrintTo(Engine engine, std::ostream* out);
// For INSTANTIATE_TEST_SUITE_P: the engine's name as the test's suffix.
std::string EngineTestName(const testing::TestParamInfo<Engine>& info);

// Why the engine's browser cannot run here (its program is absent), or nothing when it can.
std::optional<std::string> MissingBrowser(Engine engine);

// Skips the test when the engine's browser is absent, unless CI is set: there its absence fails
// the test. Call it from SetUp, so that the test's body is not run either way.
void RequireBrowser(Engine engine);

// Opens the URL in a fresh headless browser of that engine, which runs until the returned
// process ends.
std::unique_ptr<BrowserProcess> OpenIn(Engine engine, std::string_view url, const CommandWrapper& wrap = {},
                                       const BrowserSetup& setup = {});

}  // namespace brindle::test
