// The agent on a disk that fails it: a read-only runtime folder, a full disk, the token file
// replaced by a directory, the log folder deleted. It keeps serving, reports each failure, never
// loses or truncates a good token, and takes up its files again once the fault is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "agent/addresses.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kGoodToken = "0123456789abcdef0123456789abcdef";
// The line a request can make the agent write on demand: a refused reset, which changes nothing.
// Refusals of one kind are logged once a second, so a test that needs a line asks until it comes.
constexpr std::string_view kLogLine = "拒绝重置令牌";

std::string ErrorText(int error_number) { return std::generic_category().message(error_number); }

// A mount made for one test and taken away (lazily, so that an open file cannot keep it) at its end.
class Mount {
 public:
  static std::expected<Mount, std::string> Tmpfs(const fs::path& dir, std::string_view size) {
    const std::string options = "size=" + std::string(size);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::unexpected(ErrorText(errno));
    return Mount(dir);
  }
  // A read-only bind mount of dir on itself: read-only for root too, whom permission bits do not stop.
  static std::expected<Mount, std::string> ReadOnly(const fs::path& dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::unexpected(ErrorText(errno));
    Mount bound(dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::unexpected(ErrorText(errno));
    }
    return bound;
  }

  Mount(Mount&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  explicit Mount(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// Writes a file until the file system has no room left.
void FillUp(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << ErrorText(errno);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const int error_number = errno;
  close(fd);
  ASSERT_EQ(error_number, ENOSPC) << ErrorText(error_number);
}

class DiskFaultAgent : public testing::Test {
 protected:
  fs::path Runtime() const { return fs::canonical(deployment_.dir()) / "runtime"; }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }

  void Start() {
    mc_.ReplyAlways(FakeMc::AclReply("K", 3600));
    agent_.emplace(deployment_,
                   AgentStart{.config = "mcaddr = " + mc_.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 6\n",
                              .port = port_});
    ASSERT_TRUE(agent_->WaitUntilListening());
  }

  WireResponse Get(std::string_view target) {
    auto response = Fetch(port_, "GET", target);
    EXPECT_TRUE(response.has_value()) << target << " did not answer";
    return response.value_or(WireResponse{});
  }

  static std::string AclAnswer(std::string_view token) {
    return R"({"code":200,"msg":"","data":{"acl":"K","token":")" + std::string(token) + R"("},"count":0})";
  }
  bool ServesTheKeyWith(std::string_view token) {
    return Eventually([&] { return Get("/index/acl").body == AclAnswer(token); }, 10s);
  }

  // Asks for lines: one refused reset of each kind that a local client can cause, two of them with
  // long values. The agent writes each kind at most once a second.
  void MakeALogLine() {
    const std::string long_value(300, 'v');
    const std::pair<std::string, std::string> refusals[] = {{"Upgrade: websocket\r\n", "127.0.0.1"},
                                                            {"Sec-Fetch-Mode: navigate\r\n", "127.0.0.1"},
                                                            {"Origin: http://" + long_value + "\r\n", "127.0.0.1"},
                                                            {"Sec-Fetch-Site: cross-site\r\n", "127.0.0.1"},
                                                            {"", long_value + ".example"}};
    for (const auto& [headers, host] : refusals) {
      const auto response = Fetch(port_, "GET", "/index/reset", headers, host);
      EXPECT_TRUE(response.has_value()) << "the refused reset did not answer";
    }
  }
  std::size_t LogLines() const {
    const std::string log = Log();
    std::size_t count = 0;
    for (auto at = log.find(kLogLine); at != std::string::npos; at = log.find(kLogLine, at + 1)) ++count;
    return count;
  }

  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  FakeMc mc_;
  std::optional<Mount> mount_;  // declared after the deployment, so that it goes first
  std::optional<RunningAgent> agent_;
};

enum class Fault { kReadOnlyRuntime, kDiskFull, kTokenIsADirectory };

std::string Name(Fault fault) {
  switch (fault) {
    case Fault::kReadOnlyRuntime: return "ReadOnlyRuntime";
    case Fault::kDiskFull: return "DiskFull";
    case Fault::kTokenIsADirectory: return "TokenIsADirectory";
  }
  return "Unknown";
}
void PrintTo(Fault fault, std::ostream* out) { *out << Name(fault); }

class DiskFaults : public DiskFaultAgent, public testing::WithParamInterface<Fault> {
 protected:
  // Makes the fault, or its start, before the agent starts; a reason to skip when it cannot be made.
  std::optional<std::string> Prepare() {
    switch (GetParam()) {
      case Fault::kReadOnlyRuntime: {
        fs::create_directories(Runtime() / "logs");
        if (geteuid() != 0) {
          fs::permissions(Runtime(), fs::perms::owner_write, fs::perm_options::remove);
          fs::permissions(Runtime() / "logs", fs::perms::owner_write, fs::perm_options::remove);
          refusal_ = EACCES;
          return std::nullopt;
        }
        auto made = Mount::ReadOnly(Runtime());
        if (!made) return "no read-only bind mount: " + made.error();
        mount_.emplace(std::move(*made));
        refusal_ = EROFS;
        return std::nullopt;
      }
      case Fault::kDiskFull: {
        if (geteuid() != 0) return std::string("a small file system of its own needs root to mount");
        auto made = Mount::Tmpfs(Runtime(), "64k");
        if (!made) return "no tmpfs: " + made.error();
        mount_.emplace(std::move(*made));
        deployment_.WriteFile("runtime/token", kGoodToken);
        refusal_ = ENOSPC;
        return std::nullopt;
      }
      case Fault::kTokenIsADirectory:
        refusal_ = EISDIR;
        return std::nullopt;
    }
    return std::nullopt;
  }

  void Strike() {
    if (GetParam() == Fault::kDiskFull) FillUp(Runtime() / "filler");
    if (GetParam() == Fault::kTokenIsADirectory) {
      fs::remove(Runtime() / "token");
      fs::create_directory(Runtime() / "token");
    }
  }

  void Lift() {
    switch (GetParam()) {
      case Fault::kReadOnlyRuntime:
        mount_.reset();
        fs::permissions(Runtime(), fs::perms::owner_write, fs::perm_options::add);
        fs::permissions(Runtime() / "logs", fs::perms::owner_write, fs::perm_options::add);
        break;
      case Fault::kDiskFull: fs::remove(Runtime() / "filler"); break;
      case Fault::kTokenIsADirectory: fs::remove(Runtime() / "token"); break;
    }
  }

  // What the agent's own failed writes say about the token file.
  std::string ResetRefusal() const {
    const std::string step = GetParam() == Fault::kDiskFull ? "无法写入 " : "无法打开 ";
    return step + (Runtime() / "token").string() + "：" + ErrorText(refusal_);
  }

  int refusal_ = 0;
};

TEST_P(DiskFaults, TheAgentServesReportsAndKeepsTheGoodToken) {
  deployment_.WriteFile("runtime/token", kGoodToken);
  if (const auto skip = Prepare()) GTEST_SKIP() << *skip;
  Start();
  ASSERT_TRUE(ServesTheKeyWith(kGoodToken)) << agent_->Stderr();
  ASSERT_NO_FATAL_FAILURE(Strike());

  EXPECT_EQ(Get("/index/reset").body,
            R"({"code":100,"msg":"操作失败：)" + ResetRefusal() + R"(","data":null,"count":0})");
  if (GetParam() == Fault::kTokenIsADirectory) {
    EXPECT_TRUE(fs::is_directory(Runtime() / "token"));
  } else {
    EXPECT_EQ(deployment_.ReadFile("runtime/token"), kGoodToken);
  }
  EXPECT_EQ(Get("/index/acl").body, AclAnswer(kGoodToken));
  EXPECT_NE(Get("/acl.js").body.find("\"K\""), std::string::npos);
  EXPECT_EQ(Get("/").status, 200);
  for (const auto& entry : fs::directory_iterator(Runtime())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path() << " left behind";
  }

  const std::string log_file = (Runtime() / "logs" / "system.log").string();
  if (GetParam() == Fault::kReadOnlyRuntime) {
    EXPECT_NE(agent_->Stderr().find("brindle 日志：无法打开 " + log_file + "：" + ErrorText(refusal_) + "\n"),
              std::string::npos)
        << agent_->Stderr();
    // Without its file the log still reaches the console.
    if (!agent::GetIPs().empty()) {
      EXPECT_NE(agent_->Stdout().find("写入地址临时文件出错：无法打开 " + (Runtime() / "addr").string() + "：" +
                                      ErrorText(refusal_) + "\n"),
                std::string::npos)
          << agent_->Stdout();
    }
  }
  if (GetParam() == Fault::kDiskFull) {
    // The last page of the log file may hold a few more lines before a write fails.
    const std::string report = "brindle 日志：无法写入 " + log_file + "：" + ErrorText(ENOSPC) + "\n";
    EXPECT_TRUE(Eventually(
        [&] {
          MakeALogLine();
          return agent_->Stderr().find(report) != std::string::npos;
        },
        10s))
        << agent_->Stderr();
  }

  Lift();
  EXPECT_EQ(Get("/index/reset").body, R"({"code":200,"msg":"","data":null,"count":0})");
  const std::string new_token = deployment_.ReadFile("runtime/token");
  EXPECT_TRUE(std::regex_match(new_token, std::regex("[0-9a-f]{32}"))) << new_token;
  EXPECT_NE(new_token, kGoodToken);
  EXPECT_EQ(Get("/index/acl").body, AclAnswer(new_token));

  if (GetParam() == Fault::kDiskFull) {
    // The log takes lines again, and none that failed has left half a line behind.
    const std::size_t before = LogLines();
    EXPECT_TRUE(Eventually(
        [&] {
          MakeALogLine();
          return LogLines() > before;
        },
        10s))
        << Log();
    std::istringstream lines(Log());
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[[MACEWNID]\] )";
    const std::regex well_formed(stamp + "(?:(?!" + stamp + ").)*");
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, well_formed)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Disk, DiskFaults,
                         testing::Values(Fault::kReadOnlyRuntime, Fault::kDiskFull, Fault::kTokenIsADirectory),
                         [](const testing::TestParamInfo<Fault>& info) { return Name(info.param); });

TEST_F(DiskFaultAgent, ALogFolderDeletedWhileRunningIsMadeAgainForTheNextLine) {
  deployment_.WriteFile("runtime/token", kGoodToken);
  Start();
  MakeALogLine();
  ASSERT_TRUE(Eventually([&] { return LogLines() >= 1; }, 10s)) << Log();

  fs::remove_all(Runtime() / "logs");
  EXPECT_TRUE(Eventually(
      [&] {
        MakeALogLine();
        return LogLines() >= 1;
      },
      10s))
      << agent_->Stderr();
  EXPECT_NE(Get("/").body.find(kLogLine), std::string::npos);  // the status page shows the new file
  EXPECT_TRUE(ServesTheKeyWith(kGoodToken));
}

}  // namespace
}  // namespace brindle::test
