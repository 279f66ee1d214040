#include "agent/mc_client.h"

#include <fmt/format.h>

#include "agent/mc_log_text.h"
#include "agent/standard_output.h"
#include "platform/http/client.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/text/outside_text.h"
#include "platform/text/percent.h"

namespace brindle::agent {

namespace json = platform::json;
using platform::Error;

Mc NewMc(std::string addr, std::string secret) { return Mc{std::move(addr), std::move(secret)}; }

// Parameters a=1 and b=2 with the secret s give the text "a=1&b=2s" to hash. Values go in raw,
// whereas FormEncode escapes them for the body, and both functions walk params in the same order.
std::expected<std::string, Error> SignUrlMd5(std::string_view secret, const Params& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += name;
    text += '=';
    text += value;
  }
  text += secret;
  return platform::sys::Md5Hex(text);
}

// A name without a slash goes under api/, so "login" becomes "api/login", while "v2/login" is
// appended unchanged. Nothing is put between addr and the path.
std::string ApiUrl(std::string_view addr, std::string_view api) {
  if (api.find('/') != std::string_view::npos) return fmt::format("{}{}", addr, api);
  return fmt::format("{}api/{}", addr, api);
}

std::string FormEncode(const Params& params) {
  std::string body;
  for (const auto& [name, value] : params) {
    if (!body.empty()) body += '&';
    platform::text::AppendFormEncoded(body, name);
    body += '=';
    platform::text::AppendFormEncoded(body, value);
  }
  return body;
}

std::expected<McRet, Error> DecodeMcRet(const json::Value& document) {
  auto object = json::ObjectFor(&document, "McRet 类型的值");
  if (!object) return std::unexpected(object.error());
  McRet envelope;
  if (*object == nullptr) return envelope;
  auto code = json::Int64Field(**object, "code", "McRet.code");
  if (!code) return std::unexpected(code.error());
  auto msg = json::StringField(**object, "msg", "McRet.msg");
  if (!msg) return std::unexpected(msg.error());
  envelope.code = *code;
  envelope.msg = std::move(*msg);
  return envelope;
}

std::expected<McRet, Error> DecodeMcRet(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  return DecodeMcRet(*document);
}

std::expected<McReply, Error> Mc::Api(std::string_view api, const Params& params) const {
  auto signature = SignUrlMd5(secret, params);
  if (!signature) return std::unexpected(signature.error());

  platform::http::Client& client = transport ? *transport : platform::http::SharedClient();
  auto reply = client.Post(ApiUrl(addr, api),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Access-Token", *signature}},
                           FormEncode(params));
  if (!reply) {
    if (reply.error().kind == platform::ErrorKind::kSendFailed) {
      PrintNotice("send data error");
    }
    return std::unexpected(reply.error());
  }

  // Every error text made from the reply reaches a log line, so each is made fit for one.
  auto document = json::Parse(reply->body);
  if (!document) return std::unexpected(Error{ParseErrorForLog(document.error().message, reply->body)});
  auto envelope = DecodeMcRet(*document);
  if (!envelope) return std::unexpected(Error{platform::text::OutsideText(envelope.error().message)});
  if (envelope->code != 200) {
    return std::unexpected(Error{fmt::format("[{}]{}", envelope->code, platform::text::OutsideText(envelope->msg))});
  }
  return McReply{std::move(reply->body), std::move(*document)};
}

// The decoding errors name the records as the MC's protocol documents them (AclData, AclKey).
std::expected<AclKeyGrant, Error> DecodeAclKeyGrant(const json::Value& document) {
  AclKeyGrant grant;
  auto object = json::ObjectFor(&document, "AclData 类型的值");
  if (!object) return std::unexpected(object.error());
  if (*object == nullptr) return grant;
  auto data = json::ObjectFor(json::Member(**object, "data"), "字段 AclData.data（AclKey 类型）");
  if (!data) return std::unexpected(data.error());
  if (*data == nullptr) return grant;
  auto key = json::StringField(**data, "acl_key", "AclData.data.acl_key");
  if (!key) return std::unexpected(key.error());
  auto expire = json::Int64Field(**data, "expire", "AclData.data.expire");
  if (!expire) return std::unexpected(expire.error());
  return AclKeyGrant{.key = std::move(*key), .expire = *expire};
}

std::expected<AclKeyGrant, Error> DecodeAclKeyGrant(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  return DecodeAclKeyGrant(*document);
}

}  // namespace brindle::agent
