#include "browser/chromium.h"

#include <chrono>
#include <vector>

#include "browser/throwaway_ca.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

// Chromium looks up Google's names at start whatever it is told, so no name but localhost is looked
// up at all: the tests' pages use addresses (an address begins with a digit, or "[" for IPv6).
constexpr std::string_view kOnlyAddresses =
    "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE [*, EXCLUDE 0*, EXCLUDE 1*, EXCLUDE 2*, EXCLUDE 3*, EXCLUDE 4*, "
    "EXCLUDE 5*, EXCLUDE 6*, EXCLUDE 7*, EXCLUDE 8*, EXCLUDE 9*";

// A Chromium whose home, configuration, caches and crash reports all lie in the folder.
BrowserCommand Chromium(const fs::path& folder, std::vector<std::string> extra) {
  BrowserCommand command{
      .argv = {BRINDLE_CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
               "--no-first-run", "--no-proxy-server", "--host-resolver-rules=" + std::string(kOnlyAddresses),
               "--user-data-dir=" + (folder / "profile").string()},
      .environment = {{"HOME", folder.string()},
                      {"XDG_CONFIG_HOME", (folder / "config").string()},
                      {"XDG_CACHE_HOME", (folder / "cache").string()}},
  };
  command.argv.insert(command.argv.end(), extra.begin(), extra.end());
  return command;
}

// The switches of the setup; the CA goes into the NSS database in the home folder, where Chromium
// on Linux looks for the certificates the user trusts.
std::vector<std::string> SetupSwitches(const fs::path& folder, const BrowserSetup& setup) {
  std::vector<std::string> switches;
  if (!setup.trusted_ca.empty()) TrustInNssDatabase(folder / ".pki" / "nssdb", setup.trusted_ca);
  if (!setup.public_server.empty())
    switches.push_back("--ip-address-space-overrides=" + setup.public_server + "=public");
  if (setup.deny_permission_prompts) switches.push_back("--deny-permission-prompts");
  return switches;
}

}  // namespace

LoadedPage LoadInChromium(std::string_view url) {
  BrowserProcess chromium("chromium", [url](const fs::path& folder) {
    // Virtual time runs the page's timers and error events at once, before the dump.
    return Chromium(folder, {"--virtual-time-budget=5000", "--dump-dom", std::string(url)});
  });
  const auto status = chromium.Wait(std::chrono::seconds(60));
  return LoadedPage{
      .loaded = status == 0,
      .dom = chromium.Stdout(),
      .diagnostics = status ? chromium.Diagnostics() : "Chromium did not finish in 60 s; " + chromium.Diagnostics(),
  };
}

std::unique_ptr<BrowserProcess> OpenInChromium(std::string_view url, const CommandWrapper& wrap,
                                               const BrowserSetup& setup) {
  return std::make_unique<BrowserProcess>(
      "chromium",
      [url, &setup](const fs::path& folder) {
        std::vector<std::string> extra = SetupSwitches(folder, setup);
        extra.emplace_back(url);
        return Chromium(folder, std::move(extra));
      },
      wrap);
}

std::unique_ptr<BrowserProcess> StartChromiumForDevTools(const CommandWrapper& wrap) {
  return std::make_unique<BrowserProcess>(
      "chromium",
      [](const fs::path& folder) {
        BrowserCommand command = Chromium(folder, {"--remote-debugging-pipe", "about:blank"});
        command.devtools_pipe = true;
        return command;
      },
      wrap);
}

}  // namespace brindle::test
