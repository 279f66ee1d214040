#include "platform/web/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace brindle::platform::web {

std::span<char> ReadBuffer::Prepare() {
  if (Capacity() - end_ >= kMinRead) return {Storage() + end_, Capacity() - end_};
  const std::size_t held = Size();
  if (Capacity() - held >= kMinRead) {
    std::memmove(Storage(), Storage() + begin_, held);  // the parsed bytes' room is reused
  } else if (Capacity() < kMaxSize) {
    const std::size_t capacity = heap_ ? std::min(kMaxSize, 2 * Capacity()) : kFirstHeapSize;
    auto grown = std::make_unique<char[]>(capacity);
    std::memcpy(grown.get(), Storage() + begin_, held);
    heap_ = std::move(grown);
    heap_capacity_ = static_cast<std::uint32_t>(capacity);
  } else if (begin_ > 0) {
    std::memmove(Storage(), Storage() + begin_, held);
  }
  begin_ = 0;
  end_ = static_cast<std::uint32_t>(held);
  return {Storage() + end_, Capacity() - end_};
}

void ReadBuffer::Consume(std::size_t used) {
  begin_ += static_cast<std::uint32_t>(std::min(used, Size()));
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::ReleaseIfEmpty() {
  if (Size() != 0 || !heap_) return;
  heap_.reset();
  heap_capacity_ = 0;
  begin_ = end_ = 0;
}

}  // namespace brindle::platform::web
