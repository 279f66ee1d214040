/*
 * Sends signed form requests to the MC service and checks the replies. Mc::Api signs the
 * parameters, posts them to the URL from ApiUrl with the body from FormEncode, then parses the
 * reply and reads its code and message through DecodeMcRet. Each stage returns its error at once,
 * so a caller gets a McReply only when the envelope's code is 200.
 */
#include "lib/mc.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/lib/tool/util.h"
#include "lib/json_reader.h"
#include "platform/http/client.h"
#include "platform/text/ascii.h"

namespace brindle::lib {
namespace {

using platform::Error;

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // The unsigned byte keeps the shift below within 0 to 15; a negative char would index outside
    // kHex. "&" is 0x26 and becomes %26.
    const auto byte = static_cast<unsigned char>(c);
    if (platform::text::IsUrlUnreserved(c)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

Mc NewMc(std::string addr, std::string secret) { return Mc{std::move(addr), std::move(secret)}; }

std::string ApiUrl(std::string_view addr, std::string_view api) {
  // One slash anywhere makes api a path: "key" goes to api/key below addr, "v2/key" to v2/key.
  if (api.find('/') != std::string_view::npos) return fmt::format("{}{}", addr, api);
  return fmt::format("{}api/{}", addr, api);
}

std::string FormEncode(const Params& params) {
  std::string body;
  for (const auto& [name, value] : params) {
    // Each pair adds at least "=", so the body is empty only before the first one, even if a name
    // and value are both empty.
    if (!body.empty()) body += '&';
    AppendEscaped(body, name);
    body += '=';
    AppendEscaped(body, value);
  }
  return body;
}

std::expected<structs::McRet, Error> DecodeMcRet(const json::Value& document) {
  auto object = json::ObjectFor(&document, "value of type McRet");
  if (!object) return std::unexpected(object.error());
  structs::McRet envelope;
  // A null pointer without an error yields a default envelope, not a failure.
  if (*object == nullptr) return envelope;
  auto code = json::Int64Field(**object, "code", "McRet.code");
  if (!code) return std::unexpected(code.error());
  auto msg = json::StringField(**object, "msg", "McRet.msg");
  if (!msg) return std::unexpected(msg.error());
  envelope.Code = *code;
  envelope.Msg = std::move(*msg);
  return envelope;
}

std::expected<structs::McRet, Error> DecodeMcRet(std::string_view body) {
  auto document = json::Parse(body);
  if (!document) return std::unexpected(document.error());
  return DecodeMcRet(*document);
}

std::expected<McReply, Error> Mc::Api(std::string_view api, const Params& params) const {
  // The signature covers the same params that FormEncode sends below; changing them in between
  // would break the match.
  auto signature = tool::SignUrlMd5(Secret, params);
  if (!signature) return std::unexpected(signature.error());

  platform::http::Client& client = transport ? *transport : platform::http::SharedClient();
  auto reply = client.Post(ApiUrl(Addr, api),
                           {{"Content-Type", "application/x-www-form-urlencoded"}, {"Access-Token", *signature}},
                           FormEncode(params));
  if (!reply) {
    // Only a failed send is also printed; other transport errors are just returned.
    if (reply.error().kind == platform::http::ErrorKind::Send) {
      std::fputs("send data error", stdout);
      std::fflush(stdout);
    }
    return std::unexpected(Error{reply.error().message});
  }

  auto document = json::Parse(reply->body);
  if (!document) return std::unexpected(document.error());
  auto envelope = DecodeMcRet(*document);
  if (!envelope) return std::unexpected(envelope.error());
  // The error carries the service's own code and message, such as "[403]denied".
  if (envelope->Code != 200) return std::unexpected(Error{fmt::format("[{}]{}", envelope->Code, envelope->Msg)});
  return McReply{std::move(reply->body), std::move(*document)};
}

}  // namespace brindle::lib
