#include "platform/svc/service_parent.h"

#include <algorithm>
#include <cctype>

namespace brindle::platform::svc {

bool IsServiceManagerParent(std::string_view parent_image_name, std::uint32_t own_session, bool under_wine) {
  constexpr std::string_view kServiceManager = "services.exe";
  const bool named = std::ranges::equal(parent_image_name, kServiceManager, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return named && (own_session == 0 || under_wine);
}

}  // namespace brindle::platform::svc
