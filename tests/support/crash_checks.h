#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/deployment.h"
#include "support/running_agent.h"

namespace brindle::test {

// Clients that send requests to the agent back to back over keep-alive connections, one thread
// per target, connecting again whenever a connection ends (the agent was killed and restarted),
// until the storm is destroyed.
class RequestStorm {
 public:
  RequestStorm(std::uint16_t port, const std::vector<std::string>& targets);
  RequestStorm(const RequestStorm&) = delete;
  RequestStorm& operator=(const RequestStorm&) = delete;
  ~RequestStorm() = default;  // the threads stop and are joined

  // Answers with status 200 so far.
  long answered() const { return answered_.load(); }

 private:
  std::atomic<long> answered_{0};
  std::vector<std::jthread> clients_;
};

// Whether text is a token as the agent makes them: 32 lower-case hexadecimal digits.
bool IsToken(std::string_view text);

// Temporary files of the agent's atomic writes in a runtime folder (".token.tmp-…", ".addr.tmp-…").
std::vector<std::string> TemporaryFilesIn(const std::filesystem::path& runtime);

// Every line of every file in a log folder that is not one whole log line (a time stamp, a level
// tag, text holding no second time stamp, and an LF), as "file:line: text". A half-written line
// shows either as a file that does not end in LF or as a line that runs into the next one.
std::vector<std::string> BrokenLogLines(const std::filesystem::path& logs);

// Whether a log file's last byte is an LF (true for an empty or missing file).
bool EndsWithWholeLine(const std::filesystem::path& file);

// How the agent is killed again and again.
struct KillPlan {
  int kills = 0;
  std::chrono::milliseconds shortest_wait{};  // from listening to the kill, drawn at random
  std::chrono::milliseconds longest_wait{};
};

// Starts the agent of `deployment` as `start` says kills + 1 times, on the same port each time;
// between the starts, storms it with token resets and logged requests and kills it with SIGKILL
// after a random wait. Checks that the token file always holds a token, that every start serves
// the stored token and has removed the killed run's temporary files, and at the end that every
// log file holds whole lines only. Prints how often a kill left temporary files or a half line
// behind.
void KillRepeatedly(const Deployment& deployment, AgentStart start, const KillPlan& plan);

// The number in the environment variable, or fallback when it is unset or not a positive number.
int CountFromEnvironment(const char* variable, int fallback);

}  // namespace brindle::test
