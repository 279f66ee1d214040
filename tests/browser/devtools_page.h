#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_process.h"

namespace brindle::test {

// What a page cannot do by itself, done to it in headless Chromium over the DevTools protocol:
// loading it as the user would, running script in it as if typed in the console (a click counts
// as the user's), and answering the dialogs it opens.
class DevToolsPage {
 public:
  // Every confirm(), alert() and prompt() the page opens is answered OK when accept_dialogs is
  // true and Cancel when it is false.
  static std::expected<std::unique_ptr<DevToolsPage>, std::string> Open(bool accept_dialogs,
                                                                        const CommandWrapper& wrap = {});
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  // Loads the URL as typed in the address bar; returns after its load event.
  std::expected<void, std::string> Navigate(std::string_view url);
  // The value of the expression (a promise's once settled) as JSON, or the exception it threw.
  std::expected<nlohmann::json, std::string> Evaluate(std::string_view expression);

  // The messages of the dialogs the page opened, in order.
  const std::vector<std::string>& dialogs() const { return dialogs_; }
  std::string Diagnostics() const { return chromium_->Diagnostics(); }

 private:
  DevToolsPage(std::unique_ptr<BrowserProcess> chromium, bool accept_dialogs);

  std::expected<void, std::string> Send(std::string_view method, const nlohmann::json& params, bool to_page);
  // The next message from Chromium; dialogs are answered on the way.
  std::expected<nlohmann::json, std::string> Next(std::chrono::steady_clock::time_point deadline);
  // Sends the command and waits for its answer; the events that come meanwhile are handled.
  std::expected<nlohmann::json, std::string> Call(std::string_view method, const nlohmann::json& params,
                                                  bool to_page = true);
  void Handle(const nlohmann::json& event);

  std::unique_ptr<BrowserProcess> chromium_;
  bool accept_dialogs_;
  std::string session_;  // the page's, once attached
  int next_id_ = 1;
  std::string pending_;  // bytes read after the last whole message
  bool loaded_ = false;
  std::vector<std::string> dialogs_;
};

}  // namespace brindle::test
