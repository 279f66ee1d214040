#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::http {

// Inflates a gzip body (one member or several in a row); fails on damaged or truncated data and,
// with CheckBodyCap's error, as soon as the output would exceed max_bytes.
std::expected<std::string, Error> Gunzip(std::string_view data, std::size_t max_bytes);

}  // namespace brindle::platform::http
