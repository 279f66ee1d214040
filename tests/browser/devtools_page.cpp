#include "browser/devtools_page.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "browser/chromium.h"

namespace brindle::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A generous bound on any one step, so that a browser that hangs fails the test instead of
// holding it up.
constexpr auto kStepTimeout = std::chrono::seconds(60);

}  // namespace

std::expected<std::unique_ptr<DevToolsPage>, std::string> DevToolsPage::Open(bool accept_dialogs,
                                                                             const CommandWrapper& wrap) {
  std::unique_ptr<DevToolsPage> page(new DevToolsPage(StartChromiumForDevTools(wrap), accept_dialogs));
  // The pipe speaks for the browser; the blank page it opened is attached to for page commands.
  const auto targets = page->Call("Target.getTargets", json::object(), false);
  if (!targets) return std::unexpected(targets.error());
  std::string target_id;
  for (const auto& target : (*targets)["targetInfos"]) {
    if (target.value("type", "") == "page") target_id = target.value("targetId", "");
  }
  if (target_id.empty()) return std::unexpected("Chromium opened no page: " + targets->dump());
  const auto attached = page->Call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, false);
  if (!attached) return std::unexpected(attached.error());
  page->session_ = attached->value("sessionId", "");
  if (const auto enabled = page->Call("Page.enable", json::object()); !enabled) return std::unexpected(enabled.error());
  return page;
}

DevToolsPage::DevToolsPage(std::unique_ptr<BrowserProcess> chromium, bool accept_dialogs)
    : chromium_(std::move(chromium)), accept_dialogs_(accept_dialogs) {}

std::expected<void, std::string> DevToolsPage::Navigate(std::string_view url) {
  loaded_ = false;
  const auto navigated = Call("Page.navigate", {{"url", std::string(url)}});
  if (!navigated) return std::unexpected(navigated.error());
  if (navigated->contains("errorText"))
    return std::unexpected("cannot load " + std::string(url) + ": " + navigated->dump());
  const auto deadline = Clock::now() + kStepTimeout;
  while (!loaded_) {
    const auto message = Next(deadline);
    if (!message) return std::unexpected(message.error());
    Handle(*message);
  }
  return {};
}

std::expected<json, std::string> DevToolsPage::Evaluate(std::string_view expression) {
  const auto evaluated = Call("Runtime.evaluate", {{"expression", std::string(expression)},
                                                   {"awaitPromise", true},
                                                   {"returnByValue", true},
                                                   {"userGesture", true}});
  if (!evaluated) return std::unexpected(evaluated.error());
  if (evaluated->contains("exceptionDetails"))
    return std::unexpected("the page threw: " + (*evaluated)["exceptionDetails"].dump());
  return (*evaluated)["result"].value("value", json());
}

std::expected<void, std::string> DevToolsPage::Send(std::string_view method, const json& params, bool to_page) {
  json command = {{"id", next_id_++}, {"method", std::string(method)}, {"params", params}};
  if (to_page) command["sessionId"] = session_;
  std::string bytes = command.dump();
  bytes += '\0';  // the pipe's messages end in a NUL
  std::string_view left = bytes;
  while (!left.empty()) {
    const ssize_t written = write(chromium_->devtools_commands(), left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      return std::unexpected("cannot write to Chromium's DevTools pipe: " + std::string(std::strerror(errno)));
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<json, std::string> DevToolsPage::Next(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find('\0'); end != std::string::npos) {
      json message = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (message.is_discarded()) return std::unexpected("Chromium sent something that is not JSON");
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{.fd = chromium_->devtools_answers(), .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      return std::unexpected("Chromium did not answer in " + std::to_string(kStepTimeout.count()) + " s");
    }
    char chunk[65536];
    const ssize_t got = read(chromium_->devtools_answers(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected("Chromium closed its DevTools pipe");
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::expected<json, std::string> DevToolsPage::Call(std::string_view method, const json& params, bool to_page) {
  const int id = next_id_;
  if (auto sent = Send(method, params, to_page); !sent) return std::unexpected(sent.error());
  const auto deadline = Clock::now() + kStepTimeout;
  for (;;) {
    auto message = Next(deadline);
    if (!message) return std::unexpected(std::string(method) + ": " + message.error());
    if (message->value("id", 0) != id) {
      Handle(*message);
      continue;
    }
    if (message->contains("error"))
      return std::unexpected(std::string(method) + " failed: " + (*message)["error"].dump());
    return (*message)["result"];
  }
}

void DevToolsPage::Handle(const json& event) {
  const std::string method = event.value("method", "");
  if (method == "Page.loadEventFired") loaded_ = true;
  if (method == "Page.javascriptDialogOpening") {
    dialogs_.push_back(event["params"].value("message", ""));
    // Answered without waiting: the page, and the command that opened the dialog, wait on it.
    [[maybe_unused]] const auto answered = Send("Page.handleJavaScriptDialog", {{"accept", accept_dialogs_}}, true);
  }
}

}  // namespace brindle::test
