// The MC call over a fake transport: one signed form POST, and how each kind of failure ends.
#include <gtest/gtest.h>

#include "agent/mc_client.h"
#include "fake_transport.h"

namespace brindle::agent {
namespace {

namespace json = platform::json;
using platform::http::ErrorKind;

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

TEST_F(McApi, OnlySendFailuresPrintSendDataError) {
  // Pairs each failure kind with the text expected on standard output. The returned message is the
  // transport's own in every case, so the print comes on top of the error and does not replace it.
  const std::vector<std::tuple<ErrorKind, std::string>> cases = {
      {ErrorKind::Send, "send data error"}, {ErrorKind::InvalidUrl, ""}, {ErrorKind::Read, ""}};
  for (const auto& [kind, printed] : cases) {
    transport_.Fail(kind, "transport says no");
    const auto result = Call("acl", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "transport says no");
    EXPECT_EQ(stdout_, printed);
  }
}

}  // namespace
}  // namespace brindle::agent
