#pragma once

#include <filesystem>
#include <string>

namespace brindle::test {

// What a test changes in a fresh browser besides the page it opens.
struct BrowserSetup {
  // A CA certificate (PEM) that the browser trusts for web sites, as a company's PCs trust the
  // company's own CA; empty for none.
  std::filesystem::path trusted_ca = {};
  // "ADDRESS:PORT" of a server that the browser takes for one on the internet; empty for none.
  std::string public_server = {};
  // Every permission prompt (in Firefox those for local network access) is answered Block at
  // once, as by a user who does not grant it, so that a request that would wait for the user fails.
  bool deny_permission_prompts = false;
};

}  // namespace brindle::test
