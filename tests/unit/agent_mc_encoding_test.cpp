// The MC call's pure parts: the signature, the form encoding, the API address and the decoding of
// the reply envelope and the ACL key reply.
#include "agent/mc_client.h"

#include <gtest/gtest.h>

#include "platform/sys/crypto/crypto.h"

namespace brindle::agent {
namespace {

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(platform::sys::Md5Hex("").value_or(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(platform::sys::Md5Hex("abc").value_or(""), "900150983cd24fb0d6963f7d28e17f72");
  // The length is passed because a plain literal would stop at the NUL; all three bytes must enter
  // the digest.
  EXPECT_EQ(platform::sys::Md5Hex(std::string("a\0b", 3)).value_or(""), "70350f6027bce3713f6b76473084309b");
}

TEST(SignUrlMd5, SignsSortedUnescapedPairsFollowedByTheSecret) {
  struct Case {
    Params params;
    std::string secret;
    std::string expected;  // md5sum of the text that must be signed
  };
  const std::vector<Case> cases = {
      // addr=A&memo=M&token=Tsecret
      {{{"token", "T"}, {"addr", "A"}, {"memo", "M"}}, "secret", "d2786f864f4ad0334a027eba44075633"},
      // no parameters: the secret alone
      {{}, "s3cr3t", "a4d80eac9ab26a4a2da04125bc2c096a"},
      // an empty value keeps its name and "=": a=&b=k
      {{{"b", ""}, {"a", ""}}, "k", "ea60e3ed0422952c8c51b1ddd4fb6dc1"},
      // "&", "=", blanks and ":" stay as they are in the signed text
      {{{"addr", "http://192.168.1.20:8080,http://10.0.0.5:8080"},
        {"memo", "a&b=c d"},
        {"token", "0123456789abcdef0123456789abcdef"}},
       "k",
       "1a380f048b46eacebff237561eb5f06d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignUrlMd5(c.secret, c.params).value_or(""), c.expected);
  }
  // Names are sorted by bytes: "B" (0x42) before "a" (0x61), "a" before "ab".
  EXPECT_EQ(SignUrlMd5("", {{"ab", "3"}, {"a", "2"}, {"B", "1"}}).value_or(""),
            platform::sys::Md5Hex("B=1&a=2&ab=3").value_or("?"));
}

TEST(FormEncode, EscapesEveryByteButTheUnreservedOnes) {
  // The comma between two addresses is escaped as well, as %2C.
  EXPECT_EQ(FormEncode({{"addr", "http://192.168.1.20:8080,http://10.0.0.5:8080"}}),
            "addr=http%3A%2F%2F192.168.1.20%3A8080%2Chttp%3A%2F%2F10.0.0.5%3A8080");
  // Inside a value "&" and "=" become %26 and %3D; left bare, they would split the memo into
  // further fields.
  EXPECT_EQ(FormEncode({{"token", "T"}, {"addr", "A"}, {"memo", "a&b=c d"}}), "addr=A&memo=a%26b%3Dc+d&token=T");
  // A literal plus must become %2B because a bare one stands for a blank. Bytes above 0x7F are
  // escaped one by one, so a three-byte character gives three escapes.
  EXPECT_EQ(FormEncode({{"memo", "-_.~+%\xE7\xAB\xB9"}}), "memo=-_.~%2B%25%E7%AB%B9");
  // Names are encoded by the same rules as values, and an empty value keeps its "=".
  EXPECT_EQ(FormEncode({{"a b", ""}}), "a+b=");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(ApiUrl, BareNamesGoBelowApiAndPathsBelowTheBase) {
  // A slash anywhere in the name makes it a path appended to the base as it is, so "/acl" yields a
  // double slash. Without one, "api/" is put in front, even for an empty name. The base ends in a
  // slash in every row.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://mc/", "acl", "http://mc/api/acl"},   {"http://mc/base/", "acl", "http://mc/base/api/acl"},
      {"http://mc/", "v2/acl", "http://mc/v2/acl"}, {"http://mc/", "/acl", "http://mc//acl"},
      {"http://mc/", "", "http://mc/api/"},
  };
  for (const auto& [addr, api, url] : cases) EXPECT_EQ(ApiUrl(addr, api), url) << addr << " + " << api;
}

TEST(DecodeMcRet, FollowsTheDecodingRules) {
  struct Case {
    std::string body;
    bool ok;
    int64_t code = 0;
    std::string msg = {};
    std::string error = {};  // the message of a refused body
  };
  const std::vector<Case> cases = {
      {R"({"code":200,"msg":"ok"})", true, 200, "ok"},
      {R"({"Code":401,"MSG":"denied"})", true, 401, "denied"},
      {R"({"code":1,"Code":2,"CODE":3})", true, 3},  // the last matching member wins
      {R"({"CODE":3,"code":1})", true, 1},
      {R"({"msg":"no code"})", true, 0, "no code"},
      {R"({"code":null,"msg":null})", true, 0, ""},
      {R"(null)", true, 0},
      {" \n{\"code\":200}\t\r\n ", true, 200},
      {R"({"code":-9223372036854775808})", true, INT64_MIN},
      {R"({"code":9223372036854775807})", true, INT64_MAX},
      {"{\"code\":200,\"msg\":\"bad \xFF byte\"}", true, 200, "bad \xEF\xBF\xBD byte"},
      {R"({"code":200,"data":{"x":[1,2,{"y":null}]},"extra":true})", true, 200},
      {R"({"code":"200"})", false, 0, "", "字段 McRet.code 应为 int64 整数，实际为 JSON 字符串"},
      {R"({"code":200.0})", false, 0, "", "字段 McRet.code 应为 int64 整数，实际为 JSON 数字 200.0"},
      {R"({"code":2e2})", false, 0, "", "字段 McRet.code 应为 int64 整数，实际为 JSON 数字 2e2"},
      {R"({"code":9223372036854775808})", false, 0, "",
       "字段 McRet.code 应为 int64 整数，实际为 JSON 数字 9223372036854775808"},
      {R"({"code":true})", false, 0, "", "字段 McRet.code 应为 int64 整数，实际为 JSON 布尔值"},
      {R"({"code":200,"msg":5})", false, 0, "", "字段 McRet.msg 应为字符串，实际为 JSON 数字"},
      {R"({"code":200} x)", false, 0, "",
       "[json.exception.parse_error.101] parse error at line 1, column 14: syntax error while parsing value - invalid "
       "literal; last read: '200} x'; expected end of input"},
      {std::string("{\"code\":200}\0x", 14), false, 0, "", "JSON 中偏移 12 处有 NUL 字符"},
      {R"({"code":200}{})", false, 0, "",
       "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {R"([{"code":200}])", false, 0, "", "McRet 类型的值应为 JSON 对象，实际为 JSON 数组"},
      {R"("text")", false, 0, "", "McRet 类型的值应为 JSON 对象，实际为 JSON 字符串"},
      {"<html><body>502 Bad Gateway</body></html>", false, 0, "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"", false, 0, "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    const auto envelope = DecodeMcRet(c.body);
    ASSERT_EQ(envelope.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(envelope->code, c.code) << c.body;
      EXPECT_EQ(envelope->msg, c.msg) << c.body;
    } else {
      EXPECT_EQ(envelope.error().message, c.error) << c.body;
    }
  }
}

TEST(DecodeAclKeyGrant, FollowsTheDecodingRules) {
  struct Case {
    std::string body;
    bool ok;
    std::string key = {};
    int64_t expire = 0;
    std::string error = {};  // the message of a refused body
  };
  const std::vector<Case> cases = {
      {R"({"code":200,"msg":"","data":{"acl_key":"K1","expire":3600}})", true, "K1", 3600},
      {R"({"code":200,"DATA":{"ACL_KEY":"K2","Expire":-5}})", true, "K2", -5},
      {R"({"code":200,"data":{"acl_key":"a","acl_key":"b","ACL_KEY":"c"}})", true, "c", 0},
      {R"({"code":200,"data":null})", true},
      {R"({"code":200})", true},
      {R"({"code":200,"data":{"acl_key":null,"expire":null}})", true},
      {R"({"code":200,"data":{"acl_key":"K","expire":3600.5}})", false, "", 0,
       "字段 AclData.data.expire 应为 int64 整数，实际为 JSON 数字 3600.5"},
      {R"({"code":200,"data":{"acl_key":"K","expire":"3600"}})", false, "", 0,
       "字段 AclData.data.expire 应为 int64 整数，实际为 JSON 字符串"},
      {R"({"code":200,"data":{"acl_key":7,"expire":1}})", false, "", 0,
       "字段 AclData.data.acl_key 应为字符串，实际为 JSON 数字"},
      {R"({"code":200,"data":"text"})", false, "", 0,
       "字段 AclData.data（AclKey 类型）应为 JSON 对象，实际为 JSON 字符串"},
      {R"({"code":200,"data":[]})", false, "", 0, "字段 AclData.data（AclKey 类型）应为 JSON 对象，实际为 JSON 数组"},
      {R"([])", false, "", 0, "AclData 类型的值应为 JSON 对象，实际为 JSON 数组"},
      {R"({"code":200,"data":{"acl_key":{}}})", false, "", 0, "字段 AclData.data.acl_key 应为字符串，实际为 JSON 对象"},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeAclKeyGrant(c.body);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(decoded->key, c.key) << c.body;
      EXPECT_EQ(decoded->expire, c.expire) << c.body;
    } else {
      EXPECT_EQ(decoded.error().message, c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace brindle::agent
