#pragma once

#include <cstdint>
#include <string>

namespace brindle::structs {

// The envelope every MC reply carries at its top level; Code 200 means success.
struct McRet {
  int64_t Code = 0;
  std::string Msg;
};

}  // namespace brindle::structs
