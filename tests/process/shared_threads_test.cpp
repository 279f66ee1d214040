// Many connections to the agent at once, in shapes that make each I/O thread switch between its
// connections in the middle of a request and in the middle of an answer: big answers held back by
// slow readers, heads that arrive in pieces, folded fields, clients that leave half-way. Every
// answer must arrive whole, byte for byte, on the connection that asked for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ascii.h"
#include "support/deployment.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

// A namespace of its own: the unity build compiles this file in one unit with other tests.
// Connections are handed to the agent's two I/O threads in turn, so every group of connections
// below has some on each thread.
namespace brindle::test::shared_threads {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFileSize = 5 * 1024 * 1024;
constexpr int kBigFiles = 4;
// Only a guard against a hang: a healthy exchange ends long before it.
constexpr auto kHangGuard = 30s;
constexpr std::string_view kProbeBody = "BrindleAgentOK01";
constexpr std::string_view kAclWithoutKey = R"({"code":200,"msg":"","data":{"acl":"","token":""},"count":0})";
// A field folded onto a second line (obs-fold), which the server joins into a value of its own.
constexpr std::string_view kFoldedField = "X-Fold: a\r\n b\r\n";

// Bytes as a message shows them, line ends and other control characters escaped.
std::string Printable(std::string_view bytes) {
  std::string shown;
  for (const char c : bytes) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string Get(std::string_view target, std::string_view extra_fields = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", target, extra_fields);
}

// How a client reads: how much the kernel may buffer for it, how much it takes per read, and how
// long it waits before the next read.
struct Pace {
  std::optional<int> receive_buffer;
  std::size_t bite = 64 * 1024;
  std::chrono::milliseconds pause = 0ms;
};
constexpr Pace kEager{};
// The agent's writes to it stall after a few kilobytes, so its answer goes on across many turns of
// the I/O thread, between which the thread serves its other connections.
constexpr Pace kSlow{.receive_buffer = 4096, .bite = 2048, .pause = 1ms};
// The same small window, read at full speed once the test reads at all: until then the agent's
// answer stays in its own hands (the kernel buffers a few megabytes at most, a big file is more).
constexpr Pace kHeldBack{.receive_buffer = 4096};

// How a client that leaves half-way goes: an orderly close, or a reset that the agent's next
// write runs into.
enum class Leaving { kClose, kReset };

// What a request must be answered with.
struct Answer {
  std::string label;  // the request, for messages
  int status = 200;
  std::string_view body;  // into the fixture's file contents, or a constant
  // The client leaves once it has this many bytes of the body (all of them checked).
  std::optional<std::size_t> leave_after = std::nullopt;
  Leaving leaving = Leaving::kClose;
};

// One raw connection that sends exactly the bytes it is given and checks the answers that come
// back, in order, as they arrive: a big body is compared piece by piece and never stored.
class Client {
 public:
  Client(std::uint16_t port, std::string name, const Pace& pace) : name_(std::move(name)), pace_(pace) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      Fail(fmt::format("no socket: {}", std::strerror(errno)));
      return;
    }
    // Before connect, so that the window offered to the agent is small from the first byte.
    if (pace_.receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*pace_.receive_buffer, sizeof(int));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Fail(fmt::format("cannot connect: {}", std::strerror(errno)));
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { CloseSocket(); }

  const std::string& name() const { return name_; }
  // The failure, the first time it is asked for: a later phase does not report it again.
  std::string NewFailure() {
    if (failure_.empty() || failure_reported_) return {};
    failure_reported_ = true;
    return failure_;
  }
  int fd() const { return fd_; }
  Clock::time_point resume_at() const { return resume_at_; }
  bool left() const { return left_; }
  // Whether it still expects an answer and can get one.
  bool Waiting() const { return failure_.empty() && !left_ && !expected_.empty(); }

  void Send(std::string_view bytes) {
    if (!failure_.empty()) return;
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return Fail(fmt::format("cannot send: {}", std::strerror(errno)));
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void Expect(Answer answer) { expected_.push_back(std::move(answer)); }

  // One read of at most a bite, after poll said the socket is readable.
  void ReadSome() {
    std::array<char, 64 * 1024> chunk;
    const ssize_t got = recv(fd_, chunk.data(), std::min(chunk.size(), pace_.bite), 0);
    if (got < 0) return Fail(fmt::format("read failed: {}{}", std::strerror(errno), Position()));
    if (got == 0) return Fail("the agent closed the connection" + Position());
    Take(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    resume_at_ = Clock::now() + pace_.pause;
  }

  void GiveUp() { Fail("no whole answer within the hang guard" + Position()); }

 private:
  void Fail(std::string why) {
    if (failure_.empty()) failure_ = name_ + ": " + why;
  }

  // Where the client stands, for a message: which answer it waits for, and how far it got.
  std::string Position() const {
    if (expected_.empty()) return " (after its last answer)";
    return fmt::format(" while waiting for the answer to {} ({} of its {} body bytes read, {} answers to go)",
                       expected_.front().label, body_size_ ? body_done_ : 0, expected_.front().body.size(),
                       expected_.size());
  }

  void Take(std::string_view received) {
    inbox_.append(received);
    std::size_t at = 0;
    while (at < inbox_.size() && failure_.empty() && !left_) {
      if (expected_.empty()) {
        Fail(fmt::format("bytes past its last answer: \"{}\"", Printable(inbox_.substr(at, 60))));
        break;
      }
      if (!body_size_) {
        const std::size_t end = inbox_.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        CheckHead(std::string_view(inbox_).substr(at, end - at));
        at = end + 4;
        if (body_size_ == 0u) FinishAnswer();
        continue;
      }
      const Answer& wanted = expected_.front();
      const std::size_t length = std::min(inbox_.size() - at, *body_size_ - body_done_);
      const std::string_view got = std::string_view(inbox_).substr(at, length);
      const std::string_view due = wanted.body.substr(body_done_, length);
      if (got != due) {
        const std::size_t first =
            static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), due.begin()).first - got.begin());
        Fail(fmt::format("the answer to {} differs at body byte {}: \"{}\" where \"{}\" belongs", wanted.label,
                         body_done_ + first, Printable(got.substr(first, 40)), Printable(due.substr(first, 40))));
        break;
      }
      body_done_ += length;
      at += length;
      if (wanted.leave_after && body_done_ >= *wanted.leave_after) {
        Leave(wanted.leaving);
        break;
      }
      if (body_done_ == *body_size_) FinishAnswer();
    }
    inbox_.erase(0, at);
  }

  // The status line and the framing of the answer due next; its body is checked as it comes.
  void CheckHead(std::string_view head) {
    const Answer& wanted = expected_.front();
    const std::string_view status_line = head.substr(0, head.find("\r\n"));
    int status = 0;
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12 ||
        std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec != std::errc{}) {
      return Fail(fmt::format("the answer to {} begins with \"{}\"", wanted.label, Printable(status_line)));
    }
    if (status != wanted.status) {
      return Fail(fmt::format("the answer to {} has status {}, not {}", wanted.label, status, wanted.status));
    }
    std::optional<std::size_t> length;
    for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;) {
      const std::size_t next = head.find("\r\n", line + 2);
      const std::string_view field = head.substr(line + 2, next == std::string_view::npos ? next : next - line - 2);
      line = next;
      const std::size_t colon = field.find(':');
      const std::string_view name = field.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (platform::text::EqualsIgnoringCase(name, "Transfer-Encoding")) {
        return Fail(fmt::format("the answer to {} comes with Transfer-Encoding: {}", wanted.label, value));
      }
      if (platform::text::EqualsIgnoringCase(name, "Content-Length")) {
        std::size_t parsed = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), parsed).ec != std::errc{}) {
          return Fail(fmt::format("the answer to {} has Content-Length \"{}\"", wanted.label, value));
        }
        length = parsed;
      }
    }
    if (!length) return Fail(fmt::format("the answer to {} has no Content-Length", wanted.label));
    if (*length != wanted.body.size()) {
      return Fail(
          fmt::format("the answer to {} announces {} body bytes, not {}", wanted.label, *length, wanted.body.size()));
    }
    body_size_ = length;
    body_done_ = 0;
  }

  void FinishAnswer() {
    expected_.pop_front();
    body_size_.reset();
    body_done_ = 0;
  }

  void Leave(Leaving how) {
    if (how == Leaving::kReset) {
      const linger abort_at_close{.l_onoff = 1, .l_linger = 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close);
    }
    CloseSocket();
    left_ = true;
  }

  void CloseSocket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  std::string name_;
  Pace pace_;
  int fd_ = -1;
  std::deque<Answer> expected_;
  std::string inbox_;                     // received, not yet checked: a head that is not whole yet
  std::optional<std::size_t> body_size_;  // while the body of the answer due next arrives
  std::size_t body_done_ = 0;
  Clock::time_point resume_at_{};
  bool left_ = false;
  std::string failure_;
  bool failure_reported_ = false;
};

using Clients = std::vector<std::unique_ptr<Client>>;

// Reads from every client that still waits for an answer, each as soon as its socket is readable
// and its pause is over, until none waits; one that is still waiting at the hang guard gives up.
void Exchange(std::span<const std::unique_ptr<Client>> clients) {
  const auto deadline = Clock::now() + kHangGuard;
  std::vector<pollfd> polled;
  std::vector<Client*> owners;
  while (true) {
    const auto now = Clock::now();
    polled.clear();
    owners.clear();
    std::optional<Clock::time_point> next_resume;
    for (const auto& client : clients) {
      if (!client->Waiting()) continue;
      if (client->resume_at() > now) {
        next_resume = std::min(next_resume.value_or(client->resume_at()), client->resume_at());
        continue;
      }
      polled.push_back({.fd = client->fd(), .events = POLLIN, .revents = 0});
      owners.push_back(client.get());
    }
    if (polled.empty() && !next_resume) return;
    if (now >= deadline) {
      for (const auto& client : clients) {
        if (client->Waiting()) client->GiveUp();
      }
      return;
    }
    const auto until = std::min(next_resume.value_or(deadline), deadline);
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (poll(polled.data(), polled.size(), static_cast<int>(timeout.count())) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents != 0) owners[i]->ReadSome();
    }
  }
}

// Waits, reading nothing, until every client's socket has something to read: the agent has begun
// to answer each of them.
bool AllAnswersBegun(std::span<const std::unique_ptr<Client>> clients) {
  const auto deadline = Clock::now() + kHangGuard;
  std::vector<pollfd> polled;
  for (const auto& client : clients) polled.push_back({.fd = client->fd(), .events = POLLIN, .revents = 0});
  std::size_t begun = 0;
  while (begun < polled.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    if (poll(&polled[begun], 1, static_cast<int>(left.count())) > 0) ++begun;
  }
  return true;
}

class ConnectionsTogether : public testing::Test {
 protected:
  void Start() {
    agent_.emplace(deployment_, AgentStart{.port = port_});
    ASSERT_TRUE(agent_->WaitUntilListening());
  }

  // A file under static/ made of numbered lines that carry its name, so that a misplaced byte
  // shows where it came from; the view stays valid for the whole test. Written before the agent
  // starts: a file that appears while requests are in flight could be asked for too early.
  std::string_view ServeFile(const std::string& name, std::size_t size) {
    EXPECT_FALSE(agent_.has_value()) << name << " is written after the agent started";
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size) text += fmt::format("{}@{:08}\n", name, text.size());
    text.resize(size);
    deployment_.WriteFile("static/" + name, text);
    return files_.insert_or_assign(name, std::move(text)).first->second;
  }

  // The big files that the tests share out among their connections, each of its own content.
  std::vector<std::string_view> ServeBigFiles() {
    std::vector<std::string_view> bodies;
    for (int i = 0; i < kBigFiles; ++i) bodies.push_back(ServeFile(fmt::format("big-{}.bin", i), kBigFileSize));
    return bodies;
  }

  std::unique_ptr<Client> Connect(std::string name, const Pace& pace = kEager) const {
    return std::make_unique<Client>(port_, std::move(name), pace);
  }

  // Whether the agent still runs; once it has ended, the first time, the start of what it wrote
  // to its standard error on its way out (a sanitizer's report among it).
  std::string AgentState() {
    const auto ended = agent_->Wait(0ms);
    if (!ended) return "the agent still runs";
    if (told_how_it_ended_) return fmt::format("the agent ended with status {}", *ended);
    told_how_it_ended_ = true;
    const std::string err = agent_->Stderr();
    std::size_t end = 0;
    for (int line = 0; line < 12 && end != std::string::npos; ++line) end = err.find('\n', end + 1);
    return fmt::format("the agent ended with status {}; its standard error begins:\n{}", *ended, err.substr(0, end));
  }

  void ExpectEveryAnswerRight(std::span<const std::unique_ptr<Client>> clients) {
    std::vector<std::string> failures;
    for (const auto& client : clients) {
      if (std::string failure = client->NewFailure(); !failure.empty()) failures.push_back(std::move(failure));
    }
    if (failures.empty()) return;
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(failures.size(), 6); ++i) shown += failures[i] + "\n";
    ADD_FAILURE() << failures.size() << " of " << clients.size() << " connections went wrong, among them:\n"
                  << shown << AgentState();
  }

  // The agent runs on and answers a new connection.
  void ExpectAgentStillServing() {
    EXPECT_FALSE(agent_->Wait(0ms).has_value()) << AgentState();
    const auto probe = Fetch(port_, "GET", "/index/test");
    ASSERT_TRUE(probe.has_value()) << AgentState();
    EXPECT_EQ(probe->body, kProbeBody);
  }

  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  std::optional<RunningAgent> agent_;
  bool told_how_it_ended_ = false;
  std::map<std::string, std::string> files_;  // a node per file: the views handed out never move
};

// A big answer that waits on a slow reader leaves its connection with the first bytes of the
// next request line, while the same thread parses the heads of other connections, folded fields
// among them, and leaves them unfinished; once the big answers are drained, every request is
// finished and must be answered for what its own connection asked.
TEST_F(ConnectionsTogether, SlowBigAnswersAndUnfinishedFoldedHeadsOnTheSameThreads) {
  constexpr int kDrains = 16;
  constexpr int kFolds = 16;
  const auto big = ServeBigFiles();
  std::vector<std::string_view> fold_firsts;
  std::vector<std::string_view> fold_lasts;
  std::vector<std::string_view> drain_lasts;
  for (int c = 0; c < kFolds; ++c) {
    fold_firsts.push_back(ServeFile(fmt::format("fold-{}-0.txt", c), 100 + 17 * c));
    fold_lasts.push_back(ServeFile(fmt::format("fold-{}-2.txt", c), 60 + 23 * c));
  }
  for (int d = 0; d < kDrains; ++d) drain_lasts.push_back(ServeFile(fmt::format("drain-{}-2.txt", d), 50 + 31 * d));
  Start();

  Clients drains;
  for (int d = 0; d < kDrains; ++d) {
    auto& client = drains.emplace_back(Connect(fmt::format("drain {}", d), kSlow));
    client->Send(Get(fmt::format("/static/big-{}.bin", d % kBigFiles)) + "GET /ind");
  }
  ASSERT_TRUE(AllAnswersBegun(drains)) << AgentState();

  Clients folds;
  for (int c = 0; c < kFolds; ++c) {
    const std::string first = fmt::format("/static/fold-{}-0.txt", c);
    auto& client = folds.emplace_back(Connect(fmt::format("fold {}", c)));
    // Its first answer is read before the big ones are: the agent reads the unfinished head
    // behind that request as soon as the answer has left.
    client->Send(Get(first) + "GET /index/test HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kFoldedField) +
                 "X-Next: 1\r\n");
    client->Expect({.label = first, .body = fold_firsts[c]});
  }
  Exchange(folds);
  ExpectEveryAnswerRight(folds);

  for (int d = 0; d < kDrains; ++d) {
    drains[d]->Expect({.label = fmt::format("/static/big-{}.bin", d % kBigFiles), .body = big[d % kBigFiles]});
  }
  Exchange(drains);
  ExpectEveryAnswerRight(drains);

  for (int d = 0; d < kDrains; ++d) {
    const std::string last = fmt::format("/static/drain-{}-2.txt", d);
    drains[d]->Send("ex/acl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + Get(last));
    drains[d]->Expect({.label = "/index/acl (its request line split)", .body = kAclWithoutKey});
    drains[d]->Expect({.label = last, .body = drain_lasts[d]});
  }
  for (int c = 0; c < kFolds; ++c) {
    const std::string last = fmt::format("/static/fold-{}-2.txt", c);
    folds[c]->Send("\r\n" + Get(last));
    folds[c]->Expect({.label = "/index/test (its head finished late)", .body = kProbeBody});
    folds[c]->Expect({.label = last, .body = fold_lasts[c]});
  }
  Clients everyone;
  for (auto* group : {&drains, &folds}) std::move(group->begin(), group->end(), std::back_inserter(everyone));
  Exchange(everyone);
  ExpectEveryAnswerRight(everyone);
  ExpectAgentStillServing();
}

// Two pipelined requests cut in two pieces, at every byte of the second request's head (its
// request line, a folded field, the fields after it), on one connection per cut, all open at
// once. The connections whose cut falls inside the request line get a big first answer, held
// back: while it is still being written, the same threads parse and keep the unfinished heads of
// the other connections, sent one connection after another with their cut further and further
// in; only then are the big answers read, and each thread reads the start of the request line
// behind them. Then every head is finished and must be answered for its own connection.
TEST_F(ConnectionsTogether, PipelinesCutAtEveryByteOfTheSecondHead) {
  const auto second_head = [](std::size_t cut) {
    return fmt::format("GET /static/cut-{:02}-1.txt HTTP/1.1\r\n{}Host: 127.0.0.1\r\nX-Next: 1\r\n\r\n", cut,
                       kFoldedField);
  };
  const std::size_t head_size = second_head(0).size();
  const std::size_t request_line_size = second_head(0).find("\r\n") + 2;
  const auto big = ServeBigFiles();
  std::vector<std::string> first_targets;
  std::vector<std::string_view> firsts;
  std::vector<std::string_view> seconds;
  std::vector<std::string_view> thirds;
  for (std::size_t cut = 0; cut < head_size; ++cut) {
    if (cut < request_line_size) {
      first_targets.push_back(fmt::format("/static/big-{}.bin", cut % kBigFiles));
      firsts.push_back(big[cut % kBigFiles]);
    } else {
      first_targets.push_back(fmt::format("/static/cut-{:02}-0.txt", cut));
      firsts.push_back(ServeFile(fmt::format("cut-{:02}-0.txt", cut), 80 + cut));
    }
    seconds.push_back(ServeFile(fmt::format("cut-{:02}-1.txt", cut), 90 + 3 * cut));
    thirds.push_back(ServeFile(fmt::format("cut-{:02}-2.txt", cut), 70 + 5 * cut));
  }
  Start();

  Clients clients;
  for (std::size_t cut = 0; cut < head_size; ++cut) {
    clients.push_back(Connect(fmt::format("cut at byte {}", cut), cut < request_line_size ? kHeldBack : kEager));
  }
  const auto send_first_piece = [&](std::size_t cut) {
    clients[cut]->Send(Get(first_targets[cut]) + second_head(cut).substr(0, cut));
    clients[cut]->Expect({.label = first_targets[cut], .body = firsts[cut]});
  };
  for (std::size_t cut = 0; cut < request_line_size; ++cut) send_first_piece(cut);
  ASSERT_TRUE(AllAnswersBegun(std::span(clients).first(request_line_size))) << AgentState();
  for (std::size_t cut = request_line_size; cut < head_size; ++cut) {
    send_first_piece(cut);
    Exchange(std::span(clients).subspan(cut, 1));
  }
  Exchange(clients);
  ExpectEveryAnswerRight(clients);

  for (std::size_t cut = 0; cut < head_size; ++cut) {
    // A third request behind, long enough that its bytes land where the second head's first
    // piece lay in the connection's buffer.
    const std::string third = fmt::format("/static/cut-{:02}-2.txt", cut);
    clients[cut]->Send(second_head(cut).substr(cut) + Get(third, "X-Padding: " + std::string(400, 'p') + "\r\n"));
    clients[cut]->Expect(
        {.label = fmt::format("/static/cut-{:02}-1.txt (its head cut at byte {})", cut, cut), .body = seconds[cut]});
    clients[cut]->Expect({.label = third, .body = thirds[cut]});
  }
  Exchange(clients);
  ExpectEveryAnswerRight(clients);
  ExpectAgentStillServing();
}

// Pipelines of small and big answers, some with folded fields, read at once by eager and slow
// readers together, while other clients leave in the middle of a big answer (closing or
// resetting): the agent goes on serving all the others, and then new requests on the connections
// that stayed.
TEST_F(ConnectionsTogether, BigAndSmallAnswersInterleaveWithSlowReadersAndClientsThatLeave) {
  struct Role {
    std::string_view name;
    Pace pace;
    std::optional<Leaving> leaves;  // half-way through its big answer
  };
  const Role roles[] = {
      {"eager", kEager, std::nullopt},
      {"slow", kSlow, std::nullopt},
      {"closing", kEager, Leaving::kClose},
      {"resetting", kSlow, Leaving::kReset},
  };
  constexpr int kConnections = 16;
  constexpr std::size_t kLeaveAfter = 64 * 1024;
  const auto big = ServeBigFiles();
  const auto small = [&](int i, int seq) {
    return ServeFile(fmt::format("mix-{}-{}.txt", i, seq), 40 + static_cast<std::size_t>(29 * i + 7 * seq));
  };
  struct Request {
    std::string target;
    std::string_view body;
  };
  std::vector<std::vector<Request>> pipelines;
  for (int i = 0; i < kConnections; ++i) {
    pipelines.push_back({
        {fmt::format("/static/mix-{}-0.txt", i), small(i, 0)},
        {fmt::format("/static/mix-{}-1.txt", i), small(i, 1)},
        {fmt::format("/static/big-{}.bin", i % kBigFiles), big[i % kBigFiles]},
        {fmt::format("/static/mix-{}-2.txt", i), small(i, 2)},
        {fmt::format("/static/mix-{}-m.txt", i), ServeFile(fmt::format("mix-{}-m.txt", i), 300 * 1024 + 11 * i)},
        {fmt::format("/static/mix-{}-3.txt", i), small(i, 3)},
    });
  }
  std::vector<std::string_view> lasts;
  for (int i = 0; i < kConnections; ++i) lasts.push_back(small(i, 4));
  Start();

  Clients clients;
  for (int i = 0; i < kConnections; ++i) {
    const Role& role = roles[i % std::size(roles)];
    auto& client = clients.emplace_back(Connect(fmt::format("{} {}", role.name, i), role.pace));
    std::string pipeline;
    for (std::size_t r = 0; r < pipelines[i].size(); ++r) {
      const Request& request = pipelines[i][r];
      pipeline += Get(request.target, r % 2 == 1 ? kFoldedField : std::string_view());
      Answer answer{.label = request.target, .body = request.body};
      if (role.leaves && request.body.size() == kBigFileSize) {
        answer.leave_after = kLeaveAfter;
        answer.leaving = *role.leaves;
      }
      client->Expect(std::move(answer));
    }
    client->Send(pipeline);
  }
  Exchange(clients);
  ExpectEveryAnswerRight(clients);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(clients[i]->left(), roles[i % std::size(roles)].leaves.has_value()) << clients[i]->name();
  }

  Clients stayed;
  for (int i = 0; i < kConnections; ++i) {
    if (roles[i % std::size(roles)].leaves) continue;
    const std::string last = fmt::format("/static/mix-{}-4.txt", i);
    clients[i]->Send(Get("/index/acl") + Get(last));
    clients[i]->Expect({.label = "/index/acl", .body = kAclWithoutKey});
    clients[i]->Expect({.label = last, .body = lasts[i]});
    stayed.push_back(std::move(clients[i]));
  }
  Exchange(stayed);
  ExpectEveryAnswerRight(stayed);
  ExpectAgentStillServing();
}

}  // namespace
}  // namespace brindle::test::shared_threads
