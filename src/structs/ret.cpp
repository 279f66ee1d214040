#include "structs/ret.h"

#include <fmt/format.h>

#include "lib/json_writer.h"

namespace brindle::structs {

std::string ToJson(const Ret& ret) {
  // Written straight into one string: this is the body of every JSON answer the agent serves.
  std::size_t size = 64 + ret.Msg.size();
  if (ret.Data) {
    for (const auto& [name, value] : *ret.Data) size += name.size() + value.size() + 6;
  }
  std::string json;
  json.reserve(size);
  json += R"({"code":)";
  const fmt::format_int code(ret.Code);
  json.append(code.data(), code.size());
  json += R"(,"msg":)";
  lib::json::AppendQuoted(json, ret.Msg);
  json += R"(,"data":)";
  if (ret.Data) {
    json += '{';
    for (const auto& [name, value] : *ret.Data) {
      if (json.back() != '{') json += ',';
      lib::json::AppendQuoted(json, name);
      json += ':';
      lib::json::AppendQuoted(json, value);
    }
    json += '}';
  } else {
    json += "null";
  }
  json += R"(,"count":)";
  const fmt::format_int count(ret.Count);
  json.append(count.data(), count.size());
  json += '}';
  return json;
}

}  // namespace brindle::structs
