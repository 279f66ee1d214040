#include <gtest/gtest.h>

#include "platform/sys/process/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace brindle::platform::sys {
namespace {

#ifdef _WIN32

TEST(Descriptors, WindowsCountsNoLimit) { EXPECT_FALSE(AvailableDescriptors().has_value()); }

#else

int OpenDevNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Runs check in a child process, whose limit it may lower; the child's exit status is what check
// returns: 0 when all went well, otherwise which step failed.
int InChild(int (*check)()) {
  const pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Descriptors, EachOneOpenedUnderTheLimitTakesOneFromWhatIsAvailable) {
  const auto before = AvailableDescriptors();
  ASSERT_TRUE(before.has_value());
  const int first = OpenDevNull();
  const int second = OpenDevNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(AvailableDescriptors(), *before - 2);
  close(first);
  close(second);
  EXPECT_EQ(AvailableDescriptors(), before);
}

// The limit bounds the numbers a descriptor may take: one above it (opened before the limit was
// lowered) leaves every number below it free.
TEST(Descriptors, OneOpenAboveTheLimitTakesNoRoomUnderIt) {
  const int failed_step = InChild([] {
    constexpr rlim_t kLimit = 64;
    constexpr int kAbove = 200;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= kAbove) return 10;  // cannot set it up
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    const int low = OpenDevNull();
    if (low < 0 || dup2(low, kAbove) != kAbove) return 11;
    limit.rlim_cur = kLimit;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 12;

    const auto with_both = AvailableDescriptors();
    close(kAbove);
    const auto with_low_only = AvailableDescriptors();
    close(low);
    const auto with_neither = AvailableDescriptors();
    if (!with_both || !with_low_only || !with_neither) return 1;
    if (*with_both != *with_low_only) return 2;  // the one above the limit was counted
    if (*with_neither != *with_low_only + 1) return 3;
    if (*with_neither > kLimit) return 4;
    return 0;
  });
  EXPECT_EQ(failed_step, 0);
}

#endif

}  // namespace
}  // namespace brindle::platform::sys
