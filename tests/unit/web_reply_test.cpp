#include <gtest/gtest.h>

#include "platform/web/reply.h"

namespace brindle::platform::web {
namespace {

std::string Head(const Reply& reply, bool keep_alive, bool client_default) {
  std::string out;
  AppendHead(out, reply, "Tue, 15 Dec 2026 10:00:00 GMT", keep_alive, client_default);
  return out;
}

TEST(WebReply, WritesTheHeadWithLengthDateAndOnlyTheNeededConnectionHeader) {
  Reply reply;
  reply.SetHeader("Content-Type", "application/json");
  reply.SetHeader("content-type", "text/plain");  // replaces, keeping the first spelling
  reply.body = "hello";
  EXPECT_EQ(Head(reply, true, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
            "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n");
  EXPECT_EQ(Head(reply, false, true).find("Connection: close\r\n") != std::string::npos, true);
  EXPECT_EQ(Head(reply, true, false).find("Connection: keep-alive\r\n") != std::string::npos, true);
  EXPECT_EQ(Head(reply, false, false).find("Connection"), std::string::npos);

  Reply not_modified;
  not_modified.status = 304;
  EXPECT_EQ(Head(not_modified, true, true),
            "HTTP/1.1 304 Not Modified\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n\r\n");
}

TEST(WebReply, ReplacingAHeaderKeepsTheOthersAndTheirOrder) {
  Reply reply;
  reply.SetHeader("Last-Modified", "Mon, 14 Dec 2026 09:00:00 GMT");
  reply.SetHeader("Content-Type", "text/html; charset=utf-8");
  reply.SetHeader("Accept-Ranges", "bytes");
  reply.SetHeader("CONTENT-TYPE", "image/png");  // shorter than the value it replaces
  reply.SetHeader("Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(reply.HeaderLines(),
            "Last-Modified: Tue, 15 Dec 2026 10:00:00 GMT\r\nContent-Type: image/png\r\nAccept-Ranges: bytes\r\n");

  EXPECT_EQ(reply.FindHeader("accept-ranges"), "bytes");
  EXPECT_EQ(reply.FindHeader("Content-Type"), "image/png");
  EXPECT_FALSE(reply.FindHeader("Content").has_value());  // a name's start is not the name
  EXPECT_FALSE(reply.FindHeader("Content-Type-X").has_value());
  EXPECT_FALSE(Reply{}.FindHeader("Content-Type").has_value());
}

TEST(WebReply, FileRepliesCountTheirPieces) {
  Reply reply;
  reply.file = "x";
  reply.pieces = {{.text = "--b\r\n", .span = std::nullopt}, {.text = {}, .span = FileSpan{10, 90}}};
  EXPECT_EQ(reply.ContentLength(), 95u);
}

}  // namespace
}  // namespace brindle::platform::web
