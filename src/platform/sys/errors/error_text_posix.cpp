#include "platform/error.h"

namespace brindle::platform {

std::string ErrorCodeText(const std::error_code& code) { return code.message(); }

}  // namespace brindle::platform
