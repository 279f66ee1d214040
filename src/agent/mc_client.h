#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/reader.h"

namespace brindle::platform::http {
class Client;
}

// The management server (MC) client: one signed form POST, its reply envelope, and the records
// of the ACL key reply.
namespace brindle::agent {

// Form fields of one request, kept sorted by name in byte order.
using Params = std::map<std::string, std::string>;

// The envelope every MC reply carries at its top level: {"code":..,"msg":..}; code 200 means
// success.
struct McRet {
  int64_t code = 0;
  std::string msg;
};

// A reply whose envelope says success: the body exactly as received and the document parsed
// from it, for the caller to read its own fields from.
struct McReply {
  std::string body;
  platform::json::Value document;
};

// The MC client: a base address ending in "/" and the shared signing secret.
struct Mc {
  std::string addr;
  std::string secret;
  // The transport; the process's shared one when null.
  platform::http::Client* transport = nullptr;

  // Sends one signed request, parses the reply and checks its envelope; returns the reply when
  // the code is 200.
  std::expected<McReply, platform::Error> Api(std::string_view api, const Params& params) const;
};

Mc NewMc(std::string addr, std::string secret);

// The request signature: MD5 of name=value pairs sorted by name, joined with "&", neither part
// escaped, followed directly by the secret; 32 lowercase hex digits.
std::expected<std::string, platform::Error> SignUrlMd5(std::string_view secret, const Params& params);

// Where a request for api goes: below addr's api/ for a bare name, below addr itself for a path.
std::string ApiUrl(std::string_view addr, std::string_view api);

// application/x-www-form-urlencoded: letters, digits and -_.~ as they are, blank as "+", every
// other byte as %XX.
std::string FormEncode(const Params& params);

// Decodes the envelope of a parsed reply, or of a reply body.
std::expected<McRet, platform::Error> DecodeMcRet(const platform::json::Value& document);
std::expected<McRet, platform::Error> DecodeMcRet(std::string_view body);

// What a successful ACL reply hands over: "data"."acl_key", and "data"."expire", the key's
// lifetime in seconds. A reply without "data" (or with null) gives an empty key and 0.
struct AclKeyGrant {
  std::string key;
  int64_t expire = 0;
};
// Decodes it from a parsed reply, or from a reply body.
std::expected<AclKeyGrant, platform::Error> DecodeAclKeyGrant(const platform::json::Value& document);
std::expected<AclKeyGrant, platform::Error> DecodeAclKeyGrant(std::string_view body);

}  // namespace brindle::agent
