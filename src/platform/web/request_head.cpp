#include "platform/web/request_head.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
void RequestHead::Start(std::string_view method, std::string_view target, int version) {
  text_.assign(method).append(target);
  method_size_ = method.size();
  target_size_ = target.size();
  fields_.clear();
  version_ = version;
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  fields_.push_back({text_.size(), name.size(), value.size()});
  text_.append(name).append(value);
}

std::string_view RequestHead::Header(std::string_view name) const {
  const std::string_view text(text_);
  for (const Field& field : fields_) {
    if (text::EqualsIgnoringCase(text.substr(field.at, field.name_size), name)) {
      return text.substr(field.at + field.name_size, field.value_size);
    }
  }
  return {};
}

void RequestHead::ReleaseIfLarger(std::size_t limit) {
  if (text_.capacity() > limit) text_ = std::string();
  if (fields_.capacity() * sizeof(Field) > limit) fields_ = std::vector<Field>();
}

}  // namespace brindle::platform::web
