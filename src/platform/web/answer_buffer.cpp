#include "platform/web/answer_buffer.h"

namespace brindle::platform::web {

void AnswerBuffer::End() {
  if (text_.capacity() <= kKeptCapacity) return;
  // Assigning an empty string would keep the capacity; a fresh one swapped in gives it back.
  std::string fresh;
  fresh.reserve(kKeptCapacity);
  text_.swap(fresh);
}

AnswerBuffer& ThreadAnswerBuffer() {
  thread_local AnswerBuffer buffer;
  return buffer;
}

}  // namespace brindle::platform::web
