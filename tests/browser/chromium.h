#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "browser/browser_process.h"
#include "browser/browser_setup.h"

namespace brindle::test {

// What headless Chromium made of a page: the DOM serialised after the load event and after the
// page's pending timers and events had run.
struct LoadedPage {
  bool loaded = false;  // Chromium ended by itself, with status 0
  std::string dom;
  std::string diagnostics;  // exit status and Chromium's standard error, for failure messages
};

// Loads the URL in a fresh headless Chromium with a throwaway profile; every process Chromium
// started and the profile are gone when this returns.
LoadedPage LoadInChromium(std::string_view url);

// Opens the URL in a fresh headless Chromium that runs until the returned process ends.
std::unique_ptr<BrowserProcess> OpenInChromium(std::string_view url, const CommandWrapper& wrap = {},
                                               const BrowserSetup& setup = {});

// A fresh headless Chromium on a blank page that takes DevTools commands on its pipe.
std::unique_ptr<BrowserProcess> StartChromiumForDevTools(const CommandWrapper& wrap = {});

}  // namespace brindle::test
