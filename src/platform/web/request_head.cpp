#include "platform/web/request_head.h"

#include <functional>

#include "platform/text/ascii.h"

namespace brindle::platform::web {

void RequestHead::Start(std::string_view method, std::string_view target, int version) {
  method_ = Hold(method);
  target_ = Hold(target);
  version_ = version;
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  if (field_count_ >= kInlineFields) more_fields_.emplace_back();
  const std::string_view held_name = Hold(name);
  const std::string_view held_value = Hold(value);
  FieldAt(field_count_++) = {.name = held_name.data(),
                             .value = held_value.data(),
                             .name_size = static_cast<std::uint32_t>(held_name.size()),
                             .value_size = static_cast<std::uint32_t>(held_value.size())};
}

bool RequestHead::LiesInSource(std::string_view part) const {
  const std::less<const char*> before;
  const char* source_end = source_.data() + source_.size();
  return !part.empty() && !source_.empty() && !before(part.data(), source_.data()) &&
         !before(source_end, part.data() + part.size());
}

std::string_view RequestHead::Hold(std::string_view part) {
  if (part.empty() || LiesInSource(part)) return part;
  return copies_.emplace_front(part);
}

std::string_view RequestHead::Header(std::string_view name) const {
  for (std::size_t i = 0; i < field_count_; ++i) {
    const Field& field = FieldAt(i);
    if (text::EqualsIgnoringCase(field.Name(), name)) return field.Value();
  }
  return {};
}

void RequestHead::Keep() {
  if (source_.empty()) return;
  std::size_t size = 0;
  const auto count = [&](std::string_view part) { size += LiesInSource(part) ? part.size() : 0; };
  count(method_);
  count(target_);
  for (std::size_t i = 0; i < field_count_; ++i) {
    count(FieldAt(i).Name());
    count(FieldAt(i).Value());
  }
  // One block for all of them, filled before any view points into it.
  std::string& block = copies_.emplace_front();
  block.reserve(size);
  std::size_t at = 0;
  const auto move_in = [&](std::string_view& part) {
    if (!LiesInSource(part)) return;
    block.append(part);
    part = std::string_view(block.data() + at, part.size());
    at += part.size();
  };
  // The block never reallocates (its size was reserved), so earlier views into it stay valid.
  move_in(method_);
  move_in(target_);
  for (std::size_t i = 0; i < field_count_; ++i) {
    Field& field = FieldAt(i);
    std::string_view name = field.Name();
    std::string_view value = field.Value();
    move_in(name);
    move_in(value);
    field.name = name.data();
    field.value = value.data();
  }
  source_ = {};
}

}  // namespace brindle::platform::web
