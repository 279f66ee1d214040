#include "structs/ret.h"

#include <fmt/format.h>

#include "lib/json_writer.h"

namespace brindle::structs {

std::string ToJson(const Ret& ret) {
  std::string data = "null";
  if (ret.Data) {
    data = "{";
    for (const auto& [name, value] : *ret.Data) {
      if (data.size() > 1) data += ',';
      data += lib::json::Quote(name) + ':' + lib::json::Quote(value);
    }
    data += '}';
  }
  return fmt::format(R"({{"code":{},"msg":{},"data":{},"count":{}}})", ret.Code, lib::json::Quote(ret.Msg), data,
                     ret.Count);
}

}  // namespace brindle::structs
