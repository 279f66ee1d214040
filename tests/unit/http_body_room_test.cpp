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

}  // namespace
}  // namespace brindle::platform::http
