#pragma once

#include <string_view>

namespace brindle::platform::web {

// The Content-Type for a file extension (".css" or "css", in any case); text types carry
// "charset=utf-8", and unknown extensions get application/octet-stream.
std::string_view MimeType(std::string_view extension);

}  // namespace brindle::platform::web
