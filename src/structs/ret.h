#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::structs {

// The JSON envelope of the actions that answer with JSON: {"code":..,"msg":..,"data":..,"count":..}
// in that order, without blanks. Data is an object of string members, or null when absent.
struct Ret {
  int64_t Code = 0;
  std::string Msg;
  std::optional<std::vector<std::pair<std::string, std::string>>> Data;
  int64_t Count = 0;
};

std::string ToJson(const Ret& ret);

}  // namespace brindle::structs
