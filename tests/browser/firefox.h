#pragma once

#include <memory>
#include <string_view>

#include "browser/browser_process.h"
#include "browser/browser_setup.h"

namespace brindle::test {

// Opens the URL in a fresh headless Firefox with a throwaway profile that runs until the returned
// process ends; the profile turns off first-run pages, telemetry, updates and background network.
std::unique_ptr<BrowserProcess> OpenInFirefox(std::string_view url, const CommandWrapper& wrap = {},
                                              const BrowserSetup& setup = {});

}  // namespace brindle::test
