#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "lib/json_reader.h"
#include "platform/error.h"
#include "structs/structs.h"

namespace brindle::platform::http {
class Client;
}

namespace brindle::lib {

// Form fields of one request, kept sorted by name in byte order.
using Params = std::map<std::string, std::string>;

// A reply whose envelope says success: the body exactly as received and the document parsed
// from it, for the caller to read its own fields from.
struct McReply {
  std::string body;
  json::Value document;
};

// The MC client: a base address ending in "/" and the shared signing secret.
struct Mc {
  std::string Addr;
  std::string Secret;
  // The transport; the process's shared one when null.
  platform::http::Client* transport = nullptr;

  // Sends one signed request, parses the reply and checks its envelope; returns the reply when
  // the code is 200.
  std::expected<McReply, platform::Error> Api(std::string_view api, const Params& params) const;
};

Mc NewMc(std::string addr, std::string secret);

// Where a request for api goes: below addr's api/ for a bare name, below addr itself for a path.
std::string ApiUrl(std::string_view addr, std::string_view api);

// application/x-www-form-urlencoded: letters, digits and -_.~ as they are, blank as "+", every
// other byte as %XX.
std::string FormEncode(const Params& params);

// Decodes the envelope of a parsed reply, or of a reply body.
std::expected<structs::McRet, platform::Error> DecodeMcRet(const json::Value& document);
std::expected<structs::McRet, platform::Error> DecodeMcRet(std::string_view body);

}  // namespace brindle::lib
