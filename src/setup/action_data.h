#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace brindle::setup {

// What an immediate installer step hands to a deferred one, which reads nothing but its
// CustomActionData: named fields, one "name=hex" line each, so that any bytes survive and no
// value (it may be the secret) stands in the data as it is.
using ActionField = std::pair<std::string, std::string>;

std::string EncodeActionData(const std::vector<ActionField>& fields);

// The fields in their order; an empty text has none. A line without a name, without '=' or with
// bad hex makes the whole data damaged.
std::expected<std::vector<ActionField>, platform::Error> DecodeActionData(std::string_view text);

}  // namespace brindle::setup
