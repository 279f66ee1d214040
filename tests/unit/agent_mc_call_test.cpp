// The MC call over a fake transport: one signed form POST, and how each kind of failure ends.
#include <gtest/gtest.h>

#include "agent/mc_client.h"
#include "fake_transport.h"

namespace brindle::agent {
namespace {

namespace json = platform::json;
using platform::ErrorKind;

// Runs each call against the fake transport and keeps what was printed to standard output, so a
// test can check the result and the printed text separately.
class McApi : public testing::Test {
 protected:
  std::expected<McReply, platform::Error> Call(std::string_view api, const Params& params) {
    Mc mc = NewMc("http://mc.test/", "secret");
    mc.transport = &transport_;
    // The capture surrounds the call alone; it ends before the test's own checks, whose messages
    // would otherwise be swallowed.
    testing::internal::CaptureStdout();
    auto result = mc.Api(api, params);
    stdout_ = testing::internal::GetCapturedStdout();
    return result;
  }

  test::FakeTransport transport_;
  std::string stdout_;
};

TEST_F(McApi, SendsOneSignedFormPost) {
  transport_.AnswerBody(R"({"code":200,"msg":"","data":{"acl_key":"K","expire":60}})", 500);
  // Given out of name order on purpose: the body below must come out sorted as addr, memo, token.
  const auto reply = Call("acl", {{"token", "T"}, {"addr", "A"}, {"memo", "M"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  // The body is handed back unchanged next to the parsed document.
  EXPECT_EQ(reply->body, R"({"code":200,"msg":"","data":{"acl_key":"K","expire":60}})");
  // The document is the body parsed, ready for the caller's own fields.
  const json::Value* data = json::Member(reply->document, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(json::StringField(*data, "acl_key", "data.acl_key").value_or("?"), "K");
  EXPECT_EQ(json::Int64Field(*data, "expire", "data.expire").value_or(-1), 60);
  EXPECT_EQ(stdout_, "");
  const auto requests = transport_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "http://mc.test/api/acl");
  EXPECT_EQ(requests[0].body, "addr=A&memo=M&token=T");
  ASSERT_EQ(requests[0].headers.size(), 2u);
  EXPECT_EQ(requests[0].headers[0].name, "Content-Type");
  EXPECT_EQ(requests[0].headers[0].value, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].headers[1].name, "Access-Token");
  // The signature of the same parameters: the MD5 of addr=A&memo=M&token=T followed directly by
  // the secret.
  EXPECT_EQ(requests[0].headers[1].value, "d2786f864f4ad0334a027eba44075633");
}

TEST_F(McApi, EnvelopeErrorsCarryCodeAndMessage) {
  transport_.AnswerBody(R"({"code":401,"msg":"签名错误"})");
  auto result = Call("acl", {});
  ASSERT_FALSE(result.has_value());
  // A code other than 200 makes the call fail, with the code in brackets before the server's
  // message.
  EXPECT_EQ(result.error().message, "[401]签名错误");

  transport_.AnswerBody(R"({"msg":"no code"})");
  result = Call("acl", {});
  ASSERT_FALSE(result.has_value());
  // A missing code reads as 0, which is not success either.
  EXPECT_EQ(result.error().message, "[0]no code");

  transport_.AnswerBody("<html>oops</html>");
  result = Call("acl", {});
  ASSERT_FALSE(result.has_value());
  // Text that is not JSON fails in the parser, before any code can be read; just this part of the
  // message is checked.
  EXPECT_NE(result.error().message.find("parse error"), std::string::npos) << result.error().message;
  EXPECT_EQ(stdout_, "");
}

// The code and the format stay as they are; the server's msg is escaped and cut, so that it can
// neither end the log line nor start a forged one nor reach a terminal as an escape sequence.
TEST_F(McApi, EnvelopeErrorsShowAHostileMessageEscapedAndCut) {
  const struct {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a forged log line", R"({"code":500,"msg":"x\n2026/01/01 00:00:00.000  [I]  FORGED LOG LINE"})",
       "[500]x\\x0a2026/01/01 00:00:00.000  [I]  FORGED LOG LINE"},
      {"CR and LF", R"({"code":401,"msg":"a\r\nb"})", "[401]a\\x0d\\x0ab"},
      {"terminal escapes", R"({"code":-1,"msg":"\u001b[31mred\u001b[0m"})", "[-1]\\x1b[31mred\\x1b[0m"},
      {"a C1 control sequence introducer", R"({"code":403,"msg":"\u009b31m"})", "[403]\\x9b31m"},
      {"a raw DEL", "{\"code\":403,\"msg\":\"a\x7f\"}", "[403]a\\x7f"},
      {"a long message", R"({"code":500,"msg":")" + std::string(300, 'm') + R"("})",
       "[500]" + std::string(200, 'm') + "…（已截断，原长 300 字节）"},
  };
  for (const auto& c : cases) {
    transport_.AnswerBody(c.body);
    const auto result = Call("acl", {});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

// The parser quotes the bytes where it stopped, which for a body cut short inside the key is the
// key itself.
TEST_F(McApi, AReplyThatIsNotJsonShowsNoPieceOfItsKey) {
  for (const std::string body :
       {R"({"code":200,"data":{"acl_key":"K-SECRET-123)", R"({"code":200,"data":{"acl_key":"K-SECRET-123\q"}})",
        R"({"code":200,"data":{"acl_key":"K-SECRET-123"x}})",
        R"({"code":200,"data":{"acl_key":"K-SECRET-123"}} trailing)"}) {
    transport_.AnswerBody(body);
    const auto result = Call("acl", {});
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_NE(result.error().message.find("parse error"), std::string::npos) << result.error().message;
    EXPECT_EQ(result.error().message.find("SECRET"), std::string::npos) << result.error().message;
  }
}

TEST_F(McApi, OnlySendFailuresPrintSendDataErrorAndEveryFailureKeepsItsKind) {
  const std::vector<std::tuple<ErrorKind, std::string>> cases = {
      {ErrorKind::kSendFailed, "send data error"}, {ErrorKind::kInvalidUrl, ""}, {ErrorKind::kReadFailed, ""}};
  for (const auto& [kind, printed] : cases) {
    transport_.Fail(kind, "transport says no");
    const auto result = Call("acl", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "transport says no");
    EXPECT_EQ(result.error().kind, kind);  // the caller can still tell the failures apart
    EXPECT_EQ(stdout_, printed);
  }
}

}  // namespace
}  // namespace brindle::agent
