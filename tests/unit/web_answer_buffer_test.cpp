#include "platform/web/answer_buffer.h"

#include <gtest/gtest.h>

namespace brindle::platform::web {
namespace {

// The status page with a long log is far larger than the common answers; once sent, the thread
// keeps no more than the common ones need.
TEST(WebAnswerBuffer, GivesBackWhatALargeAnswerTookOnceItIsSent) {
  AnswerBuffer buffer;
  buffer.Begin().append(300 * 1024, 'x');
  ASSERT_GE(buffer.Capacity(), 300 * 1024);
  buffer.End();
  EXPECT_LE(buffer.Capacity(), AnswerBuffer::kKeptCapacity);
  EXPECT_TRUE(buffer.Begin().empty());

  buffer.Begin().append(1000, 'y');  // a common answer keeps its room for the next one
  const std::size_t common = buffer.Capacity();
  buffer.End();
  EXPECT_EQ(buffer.Capacity(), common);
}

}  // namespace
}  // namespace brindle::platform::web
