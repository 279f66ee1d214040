#include "support/crash_checks.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <signal.h>

#include "support/http_wire.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Storm(std::stop_token stop, std::uint16_t port, std::string request, std::atomic<long>& answered) {
  while (!stop.stop_requested()) {
    WireClient client(port);
    if (!client.connected()) {
      std::this_thread::sleep_for(2ms);  // the agent is down; it is restarted in a moment
      continue;
    }
    while (!stop.stop_requested() && client.Send(request)) {
      const auto response = client.Read(false, 2s);
      if (!response) break;
      if (response->status == 200) ++answered;
    }
  }
}

// Requests that write: token resets, and a query with ';', which the agent logs each time.
const std::vector<std::string> kStormTargets = {"/index/reset", "/index/reset", "/index/test?a;b", "/index/test?c;d"};

void ExpectStartedWithTheStoredToken(const Deployment& deployment, std::uint16_t port, int start) {
  const std::string stored = deployment.ReadFile("runtime/token");
  ASSERT_TRUE(IsToken(stored)) << "start " << start << ": \"" << stored << "\"";
  EXPECT_EQ(TemporaryFilesIn(deployment.dir() / "runtime"), std::vector<std::string>{}) << "start " << start;
  const auto answer = Fetch(port, "GET", "/index/acl");
  ASSERT_TRUE(answer.has_value()) << "start " << start;
  EXPECT_NE(answer->body.find("\"token\":\"" + stored + "\""), std::string::npos)
      << "start " << start << ": " << answer->body;
}

}  // namespace

void KillRepeatedly(const Deployment& deployment, AgentStart start, const KillPlan& plan) {
  if (start.port == 0) start.port = FreePort();
  const std::uint16_t port = start.port;
  const fs::path runtime = deployment.dir() / "runtime";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> wait(plan.shortest_wait.count(), plan.longest_wait.count());
  int leftovers_seen = 0;
  int half_lines_seen = 0;
  long answered = 0;
  for (int kill = 0; kill <= plan.kills; ++kill) {
    RunningAgent agent(deployment, start);
    ASSERT_TRUE(agent.WaitUntilListening()) << "start " << kill;
    ExpectStartedWithTheStoredToken(deployment, port, kill);
    if (kill == plan.kills) break;  // the last start only shows that the agent comes up whole
    {
      const RequestStorm storm(port, kStormTargets);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
      agent.Signal(SIGKILL);
      ASSERT_EQ(agent.Wait(30s), 128 + SIGKILL) << "kill " << kill;
      answered += storm.answered();
    }
    const std::string token = deployment.ReadFile("runtime/token");
    ASSERT_TRUE(IsToken(token)) << "after kill " << kill << ": \"" << token << "\"";
    leftovers_seen += TemporaryFilesIn(runtime).empty() ? 0 : 1;
    half_lines_seen += EndsWithWholeLine(runtime / "logs" / "system.log") ? 0 : 1;
  }
  const auto broken = BrokenLogLines(runtime / "logs");
  EXPECT_TRUE(broken.empty()) << broken.size() << " broken log lines, the first: " << broken.front();
  EXPECT_GT(answered, 0) << "the storms reached the agent";
  std::cout << plan.kills << " kills, " << answered << " requests answered; temporary files were left by "
            << leftovers_seen << " kills, a half line by " << half_lines_seen << "\n";
}

RequestStorm::RequestStorm(std::uint16_t port, const std::vector<std::string>& targets) {
  for (const auto& target : targets) {
    clients_.emplace_back(Storm, port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                          std::ref(answered_));
  }
}

bool IsToken(std::string_view text) {
  static const std::regex kToken("[0-9a-f]{32}");
  return std::regex_match(text.begin(), text.end(), kToken);
}

std::vector<std::string> TemporaryFilesIn(const fs::path& runtime) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(runtime, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with(".token.tmp-") || name.starts_with(".addr.tmp-")) names.push_back(name);
  }
  return names;
}

std::vector<std::string> BrokenLogLines(const fs::path& logs) {
  static const std::regex kWhole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[[A-Z]\] .*)");
  static const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})");
  std::vector<std::string> broken;
  std::error_code error;
  for (fs::directory_iterator entry(logs, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const std::string text = ReadWhole(entry->path());
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
      ++number;
      const std::size_t end_of_line = text.find('\n', start);
      const std::string line = text.substr(start, end_of_line == std::string::npos ? std::string::npos
                                                                                    : end_of_line - start);
      const bool whole = end_of_line != std::string::npos && std::regex_match(line, kWhole) &&
                         !std::regex_search(line.begin() + 23, line.end(), kStamp);
      if (!whole) broken.push_back(name + ":" + std::to_string(number) + ": " + line.substr(0, 200));
      if (end_of_line == std::string::npos) break;
      start = end_of_line + 1;
    }
  }
  return broken;
}

bool EndsWithWholeLine(const fs::path& file) {
  const std::string text = ReadWhole(file);
  return text.empty() || text.back() == '\n';
}

int CountFromEnvironment(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  int count = 0;
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  return error == std::errc() && end == digits.data() + digits.size() && count > 0 ? count : fallback;
}

}  // namespace brindle::test
