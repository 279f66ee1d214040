#include "browser/browsers.h"

#include <unistd.h>

#include <cstdlib>

#include "browser/chromium.h"
#include "browser/firefox.h"

namespace brindle::test {
namespace {

std::string_view ProgramOf(Engine engine) { return engine == Engine::kChromium ? BRINDLE_CHROMIUM : BRINDLE_FIREFOX; }
std::string_view PackageOf(Engine engine) { return engine == Engine::kChromium ? "chromium" : "firefox-esr"; }

}  // namespace

std::string EngineName(Engine engine) { return engine == Engine::kChromium ? "Chromium" : "Firefox"; }

void PrintTo(Engine engine, std::ostream* out) { *out << EngineName(engine); }

std::string EngineTestName(const testing::TestParamInfo<Engine>& info) { return EngineName(info.param); }

std::optional<std::string> MissingBrowser(Engine engine) {
  const std::string program(ProgramOf(engine));
  if (program.empty()) {
    return EngineName(engine) + " was not found when the build was configured (scripts/install-deps installs " +
           std::string(PackageOf(engine)) + ")";
  }
  if (access(program.c_str(), X_OK) != 0) {
    return EngineName(engine) + " is gone from " + program + " (scripts/install-deps installs " +
           std::string(PackageOf(engine)) + ")";
  }
  return std::nullopt;
}

void RequireBrowser(Engine engine) {
  const auto missing = MissingBrowser(engine);
  if (!missing) return;
  if (std::getenv("CI") != nullptr) {
    FAIL() << *missing << "; under CI every browser test must run";
  } else {
    GTEST_SKIP() << *missing;
  }
}

std::unique_ptr<BrowserProcess> OpenIn(Engine engine, std::string_view url, const CommandWrapper& wrap,
                                       const BrowserSetup& setup) {
  return engine == Engine::kChromium ? OpenInChromium(url, wrap, setup) : OpenInFirefox(url, wrap, setup);
}

}  // namespace brindle::test
