#include "browser/firefox.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "browser/throwaway_ca.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

// Everything Firefox would open or fetch besides the page: welcome and what's-new pages, the
// default-browser question, telemetry and health reports, updates of itself, its add-ons, plugins
// and blocklists, Safe Browsing lists, remote settings, captive-portal and connectivity probes,
// push, DNS over HTTPS, prefetching and speculative connections. It still looks up Mozilla's names
// at start whatever it is told, so no name is looked up at all: the tests' pages use addresses,
// and localhost, which Firefox then answers itself.
constexpr std::string_view kUserJs = R"js(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.page", 0);
user_pref("browser.startup.homepage", "about:blank");
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("app.normandy.enabled", false);
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.blocklist.enabled", false);
user_pref("media.gmp-manager.updateEnabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.provider.google.updateURL", "");
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("services.settings.server", "data:,#remote-settings-dummy/v1");
user_pref("browser.search.update", false);
user_pref("browser.region.update.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("geo.provider.network.url", "");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("captivedetect.canonicalURL", "");
user_pref("dom.push.connection.enabled", false);
user_pref("dom.push.serverURL", "");
user_pref("network.trr.mode", 5);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("network.proxy.type", 0);
user_pref("network.dns.disabled", true);
user_pref("network.dns.localDomains", "localhost");
user_pref("security.OCSP.enabled", 0);
)js";

// The preferences of the setup; the CA goes into the profile's own certificate database
// (cert9.db), the one Firefox trusts on Linux.
std::string SetupPrefs(const fs::path& profile, const BrowserSetup& setup) {
  std::string prefs;
  if (!setup.trusted_ca.empty()) TrustInNssDatabase(profile, setup.trusted_ca);
  if (!setup.public_server.empty())
    prefs += "user_pref(\"network.lna.address_space.public.override\", \"" + setup.public_server + "\");\n";
  // 2 is Block: the prompt for a page's requests to this PC's loopback addresses, and to its LAN.
  if (setup.deny_permission_prompts) {
    prefs += R"js(user_pref("permissions.default.loopback-network", 2);
user_pref("permissions.default.local-network", 2);
)js";
  }
  return prefs;
}

BrowserCommand Firefox(const fs::path& folder, std::string_view url, const BrowserSetup& setup) {
  const fs::path profile = folder / "profile";
  fs::create_directories(profile);
  fs::create_directories(folder / "tmp");
  std::ofstream(profile / "user.js") << kUserJs << SetupPrefs(profile, setup);
  if (!fs::exists(profile / "user.js")) throw std::runtime_error("cannot write " + (profile / "user.js").string());
  return BrowserCommand{
      .argv = {BRINDLE_FIREFOX, "--headless", "--no-remote", "--profile", profile.string(), std::string(url)},
      .environment = {{"HOME", folder.string()},
                      {"TMPDIR", (folder / "tmp").string()},
                      {"XDG_CONFIG_HOME", (folder / "config").string()},
                      {"XDG_CACHE_HOME", (folder / "cache").string()},
                      {"MOZ_CRASHREPORTER_DISABLE", "1"}},
  };
}

}  // namespace

std::unique_ptr<BrowserProcess> OpenInFirefox(std::string_view url, const CommandWrapper& wrap,
                                              const BrowserSetup& setup) {
  return std::make_unique<BrowserProcess>(
      "firefox", [url, &setup](const fs::path& folder) { return Firefox(folder, url, setup); }, wrap);
}

}  // namespace brindle::test
