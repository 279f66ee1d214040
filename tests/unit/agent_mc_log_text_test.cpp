// What of an MC reply a log line may carry: the acl_key values masked wherever they stand, and
// the rest made fit by OutsideText.
#include <gtest/gtest.h>

#include <string>

#include "agent/mc_log_text.h"

namespace brindle::agent {
namespace {

TEST(MaskAclKeys, MasksTheStringValueOfEveryAclKeyMemberAndNothingElse) {
  const struct {
    std::string name;
    std::string body;
    std::string masked;
  } cases[] = {
      {"a valid reply", R"({"code":200,"msg":"","data":{"acl_key":"K-SECRET-123","expire":60}})",
       R"({"code":200,"msg":"","data":{"acl_key":"***","expire":60}})"},
      {"cut short after the key", R"({"code":200,"data":{"acl_key":"SECRET","expire":"x")",
       R"({"code":200,"data":{"acl_key":"***","expire":"x")"},
      {"cut short inside the key", R"({"code":200,"data":{"acl_key":"K-SECR)", R"({"code":200,"data":{"acl_key":"***)"},
      {"cut short inside an escape of the key", R"({"acl_key":"K-SE\)", R"({"acl_key":"***)"},
      {"upper case", R"({"ACL_KEY":"SECRET"})", R"({"ACL_KEY":"***"})"},
      {"mixed case", R"({"Acl_Key":"SECRET","aCL_kEY":"SECRET2"})", R"({"Acl_Key":"***","aCL_kEY":"***"})"},
      {"a name with escapes", R"({"acl\u005fkey":"S1","\u0041CL_KEY":"S2","acl\/key":"kept"})",
       R"({"acl\u005fkey":"***","\u0041CL_KEY":"***","acl\/key":"kept"})"},
      {"every duplicate", R"({"acl_key":"a","acl_key":"b","ACL_KEY":"c"})",
       R"({"acl_key":"***","acl_key":"***","ACL_KEY":"***"})"},
      {"nested at any depth", R"({"a":[{"b":{"acl_key":"S1"}},[{"acl_key":"S2"}]],"acl_key":"S3"})",
       R"({"a":[{"b":{"acl_key":"***"}},[{"acl_key":"***"}]],"acl_key":"***"})"},
      {"blanks around the colon", "{ \"acl_key\" \t:\r\n \"SECRET\" }", "{ \"acl_key\" \t:\r\n \"***\" }"},
      {"escaped quotes and backslashes in the key", R"({"acl_key":"S\"E\\C\u0022R","x":"y"})",
       R"({"acl_key":"***","x":"y"})"},
      {"an empty key", R"({"acl_key":""})", R"({"acl_key":"***"})"},
      {"the name as a value", R"({"msg":"acl_key","data":{"x":"acl_key"}})",
       R"({"msg":"acl_key","data":{"x":"acl_key"}})"},
      {"the name in an array", R"(["acl_key","SECRET"])", R"(["acl_key","SECRET"])"},
      {"the name inside another string", R"({"msg":"acl_key\":\"x"})", R"({"msg":"acl_key\":\"x"})"},
      {"names that only look alike", R"({"acl_keys":"a","my_acl_key":"b","acl key":"c","acl_kéy":"d","aclkey":"e"})",
       R"({"acl_keys":"a","my_acl_key":"b","acl key":"c","acl_kéy":"d","aclkey":"e"})"},
      {"values of other types", R"({"acl_key":7,"ACL_KEY":null,"Acl_key":{"v":"x"}})",
       R"({"acl_key":7,"ACL_KEY":null,"Acl_key":{"v":"x"}})"},
      {"a name without quotes", R"(acl_key:"x")", R"(acl_key:"x")"},
      {"not JSON at all", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskAclKeys(c.body), c.masked) << c.name;
    EXPECT_EQ(HoldsAclKey(c.body), c.masked != c.body) << c.name;
  }
}

TEST(BodyForLog, MasksTheKeyBeforeTheCutSoThatNoPieceOfItShows) {
  // Unmasked, the cut at 200 bytes would fall inside the key and show its first half.
  const std::string padding(173, 'p');
  const std::string body = R"({"pad":")" + padding + R"(","acl_key":"K-SECRET-123","expire":"x"})";
  const std::string shown = BodyForLog(body);
  EXPECT_EQ(shown.find("K-SEC"), std::string::npos) << shown;
  const std::string masked = R"({"pad":")" + padding + R"(","acl_key":"***","expire":"x"})";
  EXPECT_EQ(shown, masked.substr(0, 200) + "…（已截断，原长 " + std::to_string(masked.size()) + " 字节）");
}

TEST(BodyForLog, EscapesWhatABodyMayCarryRaw) {
  // JSON strings may hold DEL, C1 controls and, repaired by the parser, bytes that are not UTF-8.
  const std::string c1_csi = "\xc2\x9b";
  const std::string lone_csi_byte = "\x9b";
  EXPECT_EQ(BodyForLog("{\"msg\":\"\x7f" + c1_csi + "31m" + lone_csi_byte + "1m\",\"acl_key\":\"K\"}\n"),
            R"({"msg":"\x7f\x9b31m\x9b1m","acl_key":"***"}\x0a)");
}

TEST(ParseErrorForLog, LeavesOutTheParsersQuoteWhenTheBodyHoldsAKey) {
  const struct {
    std::string name;
    std::string error;
    std::string body;
    std::string shown;
  } cases[] = {
      {"a key cut short", "parse error: invalid string: missing closing quote; last read: '\"K-SECRET-123'",
       R"({"code":200,"data":{"acl_key":"K-SECRET-123)",
       "parse error: invalid string: missing closing quote（出错处的内容可能含 acl_key，已略去）"},
      {"the quote and what follows it", "invalid literal; last read: '\"K-SECRET\"x'; expected '}'",
       R"({"acl_key":"K-SECRET"x})", "invalid literal（出错处的内容可能含 acl_key，已略去）"},
      {"no key in the body", "invalid literal; last read: '<'", "<html>", "invalid literal; last read: '<'"},
      {"no quote in the error", "unexpected end of input; expected '}'", R"({"acl_key":"K")",
       "unexpected end of input; expected '}'"},
      {"a control byte the parser passed on", "invalid literal; last read: '\x7f'", "\x7f",
       "invalid literal; last read: '\\x7f'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseErrorForLog(c.error, c.body), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace brindle::agent
