#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/error.h"

// Room for a reply body that may grow up to a cap: set aside before the bytes arrive, so that a
// large body is not copied each time it outgrows its buffer.
namespace brindle::platform::http {

// Whether `more` bytes fit under the cap after the `held` ones; the one check of every body's
// size, raw or decoded, and so the one error for a body over the cap. No sum here can wrap around,
// whatever size a sender states.
inline std::expected<void, Error> CheckBodyCap(std::size_t held, std::uint64_t more, std::size_t max_bytes) {
  if (held <= max_bytes && more <= max_bytes - held) return {};
  return std::unexpected(Error{fmt::format("应答正文超过 {} 字节", max_bytes), ErrorKind::kReadFailed});
}

// Room for the size that the sender states, never more than the cap.
inline void ReserveStatedSize(std::string& body, std::uint64_t stated, std::size_t max_bytes) {
  body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated, max_bytes)));
}

// Room for more bytes. Growing step by step would briefly hold two copies of a large body; room for
// the whole cap costs only the pages that the body reaches.
inline void ReserveToAppend(std::string& body, std::size_t more, std::size_t max_bytes) {
  if (body.size() + more > body.capacity()) body.reserve(max_bytes);
}

}  // namespace brindle::platform::http
