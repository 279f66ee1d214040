#include "browser/chromium.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

// A profile, home and cache folder of its own, so that runs neither share state nor touch ~.
class TempProfile {
 public:
  TempProfile() {
    std::string pattern = (fs::temp_directory_path() / "brindle-chromium-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a Chromium profile folder");
    dir_ = pattern;
  }
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;
  ~TempProfile() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string Path(std::string_view sub = "") const { return (dir_ / sub).string(); }

 private:
  fs::path dir_;
};

}  // namespace

LoadedPage LoadInChromium(std::string_view url) {
  const TempProfile profile;
  Process chromium({BRINDLE_CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--no-first-run", "--no-proxy-server", "--user-data-dir=" + profile.Path("profile"),
                    // Virtual time runs the page's timers and error events at once, before the dump.
                    "--virtual-time-budget=5000", "--dump-dom", std::string(url)},
                   ProcessOptions{.environment = {{"HOME", profile.Path()},
                                                  {"XDG_CONFIG_HOME", profile.Path("config")},
                                                  {"XDG_CACHE_HOME", profile.Path("cache")}},
                                  .own_process_group = true});
  const auto status = chromium.Wait(std::chrono::seconds(60));
  return LoadedPage{
      .loaded = status == 0,
      .dom = chromium.Stdout(),
      .diagnostics = (status ? "Chromium exit status " + std::to_string(*status) : "Chromium did not finish in 60 s") +
                     "; its standard error:\n" + chromium.Stderr(),
  };
}

}  // namespace brindle::test
