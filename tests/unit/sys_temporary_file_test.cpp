/*
 * Checks the names of temporary files and the removal of those left by writers that have ended. A
 * name carries the target file, the writer's process id and a number, so the owner can be read
 * back from the name alone. The removal test needs an id that is first running and then surely
 * ended, which ChildProcess supplies. It runs the removal once in each state and compares the full
 * directory listing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/files/temporary_file.h"
#include "platform/sys/process/process.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace brindle::platform::sys {
namespace {

namespace fs = std::filesystem;

TEST(SysTemporaryFile, OwnerIsReadFromTheNamesThatWritesMakeAndFromNoOther) {
  EXPECT_EQ(TemporaryFileName("token", 27981, 495), ".token.tmp-27981-495");
  EXPECT_EQ(TemporaryFileOwner(TemporaryFileName("token", 27981, 495), "token"), 27981u);
  // The largest 32-bit id is still accepted; 4294967296 in the list below is one too many and must
  // not wrap to 0.
  EXPECT_EQ(TemporaryFileOwner(TemporaryFileName("令牌.txt", 4294967295u, 0), "令牌.txt"), 4294967295u);
  // Each row breaks one part of the form: the leading dot, the file's name, the id, the number or
  // the end. Signs are refused too, though some number parsers would take them.
  const struct {
    std::string_view name;
    std::string_view file;
  } foreign[] = {
      {"token.tmp-1-2", "token"},    {".token.tmp-1-2", "addr"},   {".tokenx.tmp-1-2", "token"},
      {".token.tmp-1-2.bak", "token"}, {".token.tmp-1-", "token"},  {".token.tmp--1-2", "token"},
      {".token.tmp-1x-2", "token"},  {".token.tmp-12", "token"},   {".token.tmp-+1-2", "token"},
      {".token.tmp-1--2", "token"},  {".token.tmp-4294967296-1", "token"}, {".token.tmp-1-2-3", "token"},
      {".token", "token"},           {"", "token"},
  };
  for (const auto& c : foreign) EXPECT_EQ(TemporaryFileOwner(c.name, c.file), std::nullopt) << c.name;
}

// A process of the test's own that runs until Finish; its id then names an ended process.
class ChildProcess {
 public:
  ChildProcess() {
#ifdef _WIN32
    // This program, started suspended: it runs no code of its own.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_TRUE(CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                               &info_));
#else
    pid_ = fork();
    if (pid_ == 0) {
      // The child only waits for a signal. Leaving through _exit keeps it from running the test
      // program's exit handlers.
      pause();
      _exit(0);
    }
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_GT(pid_, 0);
#endif
  }
  // A copy would end and wait for the same process a second time.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Finish(); }

  std::uint32_t id() const {
#ifdef _WIN32
    return info_.dwProcessId;
#else
    return static_cast<std::uint32_t>(pid_);
#endif
  }

  // Runs twice when a test calls it before the destructor does, so a second call must do no harm.
  void Finish() {
#ifdef _WIN32
    if (info_.hProcess == nullptr) return;
    TerminateProcess(info_.hProcess, 0);
    // Termination is only requested by the call above; the wait makes sure the process has ended
    // on return.
    WaitForSingleObject(info_.hProcess, INFINITE);
    // The handle stays open: the id is not reused while it is held.
#else
    if (pid_ <= 0 || finished_) return;
    kill(pid_, SIGKILL);
    // Until it is waited for, a killed child stays as a zombie that still holds its id.
    waitpid(pid_, nullptr, 0);
    // Once reaped, the id may go to another process, which a second kill would hit.
    finished_ = true;
#endif
  }

 private:
#ifdef _WIN32
  PROCESS_INFORMATION info_{};
#else
  // Also what a failed fork returns. Finish must not pass it on, since kill with -1 signals every
  // process it may.
  pid_t pid_ = -1;
  bool finished_ = false;
#endif
};

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so both sides of a comparison are sorted.
  std::ranges::sort(names);
  return names;
}

TEST(SysTemporaryFile, StartUpRemovesOnlyTheLeftoversOfWritersThatNoLongerRun) {
  test::TempDir dir;
  ChildProcess writer;
  ASSERT_TRUE(ProcessIsRunning(writer.id()));
  const std::string running = TemporaryFileName("token", writer.id(), 1);
  // The current process has written nothing yet, so a file with its id comes from an earlier run
  // and must go.
  const std::string own = TemporaryFileName("token", CurrentProcessId(), 0);
  const std::vector<std::string> kept = {
      "token",
      running,
      TemporaryFileName("addr", writer.id(), 2),   // another file's
      ".token.tmp-x-1",                             // not a name a write makes
      "token.tmp-1-1",
  };
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "kept";
  std::ofstream(dir.path() / own) << "an earlier run with this process's id";
  fs::create_directory(dir.path() / TemporaryFileName("token", 1, 7));  // a folder is not a write's

  RemoveAbandonedTemporaryFiles(dir / "token");
  std::vector<std::string> expected = kept;
  expected.push_back(TemporaryFileName("token", 1, 7));
  std::ranges::sort(expected);
  EXPECT_EQ(Names(dir.path()), expected) << "the running writer's file and every other name stay";

  writer.Finish();
  ASSERT_FALSE(ProcessIsRunning(writer.id()));
  RemoveAbandonedTemporaryFiles(dir / "token");
  // Only this name leaves the list. The "addr" file has the same ended writer but stays, because
  // the call is for "token".
  std::erase(expected, running);
  EXPECT_EQ(Names(dir.path()), expected) << "the ended writer's file goes";

  RemoveAbandonedTemporaryFiles(dir / "missing-folder/token");  // nothing to list: no effect, no throw
}

}  // namespace
}  // namespace brindle::platform::sys
