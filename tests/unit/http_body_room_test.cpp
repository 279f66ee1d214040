// Room for a reply body set aside under its cap.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/body_room.h"

namespace brindle::platform::http {
namespace {

TEST(HttpBodyRoom, SetsAsideTheStatedSizeButNeverMoreThanTheCap) {
  std::string small;
  ReserveStatedSize(small, 300, 1000);
  EXPECT_GE(small.capacity(), 300u);
  EXPECT_LT(small.capacity(), 1000u);

  // A stated size past what the process could hold must not be asked for.
  std::string huge;
  ReserveStatedSize(huge, std::uint64_t{1} << 62, 4096);
  EXPECT_GE(huge.capacity(), 4096u);
  EXPECT_LT(huge.capacity(), 8192u);
}

TEST(HttpBodyRoom, GrowsToTheWholeCapOnlyWhenTheBytesDoNotFit) {
  std::string body;
  body.reserve(100);
  const std::size_t room = body.capacity();
  body.assign(room - 10, 'x');
  ReserveToAppend(body, 10, 1 << 20);
  EXPECT_EQ(body.capacity(), room);
  ReserveToAppend(body, 11, 1 << 20);
  EXPECT_GE(body.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(body, std::string(room - 10, 'x'));
}

// Raw bodies, declared or streamed, and decoded ones meet the same check with the same error.
TEST(HttpBodyRoom, TheCapAdmitsBodiesUpToItsSizeAndNamesItWhenPassed) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  const struct {
    std::size_t held;
    std::uint64_t more;
    bool fits;
  } cases[] = {
      {0, 0, true},     {0, 1000, true},   {0, 1001, false},  {999, 1, true},    {1000, 0, true},
      {1000, 1, false}, {400, 601, false}, {1, kMost, false}, {0, kMost, false}, {1001, 0, false},
  };
  for (const auto& c : cases) {
    const auto room = CheckBodyCap(c.held, c.more, 1000);
    ASSERT_EQ(room.has_value(), c.fits) << c.held << " + " << c.more;
    if (!c.fits) {
      EXPECT_EQ(room.error().message, "应答正文超过 1000 字节");
      EXPECT_EQ(room.error().kind, ErrorKind::kReadFailed);
    }
  }
}

}  // namespace
}  // namespace brindle::platform::http
