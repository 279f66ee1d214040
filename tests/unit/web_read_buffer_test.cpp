#include "platform/web/read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace brindle::platform::web {
namespace {

// Receives text as a socket read would: into the room Prepare offers, as much as fits.
std::size_t Receive(ReadBuffer& buffer, std::string_view text) {
  const auto room = buffer.Prepare();
  const std::size_t taken = std::min(room.size(), text.size());
  std::copy_n(text.data(), taken, room.data());
  buffer.Commit(taken);
  return taken;
}

TEST(WebReadBuffer, ASmallRequestStaysInTheBuffersOwnBytes) {
  ReadBuffer buffer;
  EXPECT_EQ(buffer.Prepare().size(), ReadBuffer::kInlineSize);
  Receive(buffer, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(buffer.Data(), "GET / HTTP/1.1\r\n\r\n");
  buffer.Consume(4);
  EXPECT_EQ(buffer.Data(), "/ HTTP/1.1\r\n\r\n");
  buffer.Consume(100);  // more than held: everything goes
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Capacity(), ReadBuffer::kInlineSize);
}

TEST(WebReadBuffer, GrowsKeepingItsBytesAndShrinksBackOnceEmpty) {
  ReadBuffer buffer;
  std::string request = "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'x') + "\r\n\r\n";
  std::size_t received = 0;
  while (received < request.size()) {
    const std::size_t taken = Receive(buffer, std::string_view(request).substr(received));
    ASSERT_GT(taken, 0u) << received;
    received += taken;
  }
  EXPECT_EQ(buffer.Data(), request);
  EXPECT_GE(buffer.Capacity(), request.size());
  EXPECT_LE(buffer.Capacity(), ReadBuffer::kMaxSize);

  // Parsed bytes make room at the front instead of growing further.
  buffer.Consume(request.size() - 10);
  const std::size_t capacity = buffer.Capacity();
  while (buffer.Size() < capacity - 20) ASSERT_GT(Receive(buffer, std::string(capacity - 20 - buffer.Size(), 'y')), 0u);
  EXPECT_EQ(buffer.Capacity(), capacity);
  EXPECT_EQ(buffer.Data().substr(0, 10), request.substr(request.size() - 10));
  EXPECT_EQ(buffer.Data().find_first_not_of('y', 10), std::string_view::npos);

  buffer.ReleaseIfEmpty();  // still holds bytes: kept
  EXPECT_EQ(buffer.Capacity(), capacity);
  buffer.Consume(buffer.Size());
  buffer.ReleaseIfEmpty();
  EXPECT_EQ(buffer.Capacity(), ReadBuffer::kInlineSize);
  EXPECT_EQ(buffer.Prepare().size(), ReadBuffer::kInlineSize);
}

TEST(WebReadBuffer, OffersNoRoomOnceFullAtItsLimit) {
  ReadBuffer buffer;
  while (Receive(buffer, std::string(ReadBuffer::kMaxSize, 'z')) > 0) {
  }
  EXPECT_EQ(buffer.Size(), ReadBuffer::kMaxSize);
  EXPECT_TRUE(buffer.Prepare().empty());
  EXPECT_EQ(buffer.Data().find_first_not_of('z'), std::string_view::npos);
}

}  // namespace
}  // namespace brindle::platform::web
