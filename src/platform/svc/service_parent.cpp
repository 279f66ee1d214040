#include "platform/svc/service_parent.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace brindle::platform::svc {

bool IsServiceManagerParent(std::string_view parent_image_name, std::uint32_t own_session, bool under_wine) {
  constexpr std::string_view kServiceManager = "services.exe";
  const bool named = text::EqualsIgnoringCase(parent_image_name, kServiceManager);
  return named && (own_session == 0 || under_wine);
}

}  // namespace brindle::platform::svc
