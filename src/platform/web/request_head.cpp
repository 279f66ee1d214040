#include "platform/web/request_head.h"

#include <cstring>
#include <functional>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
namespace {

// A request with more fields than this gives the thread's list back once it is done with it.
constexpr std::size_t kKeptSharedFields = 64;

}  // namespace

std::vector<RequestHead::Field>& RequestHead::SharedFields() {
  thread_local std::vector<Field> fields;
  return fields;
}

void RequestHead::Start(std::string_view method, std::string_view target, int version) {
  Clear();
  method_ = Hold(method);
  target_ = Hold(target);
  version_ = version;
  fields_ = &SharedFields();
  if (fields_->capacity() > kKeptSharedFields) *fields_ = std::vector<Field>();
  fields_->clear();
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  if (fields_ != nullptr) fields_->push_back({Hold(name), Hold(value)});
}

std::string_view RequestHead::Hold(std::string_view part) {
  const std::less<const char*> before;
  const char* source_end = source_.data() + source_.size();
  if (part.empty() || (!before(part.data(), source_.data()) && !before(source_end, part.data() + part.size()))) {
    return part;
  }
  return copies_.emplace_front(part);
}

std::string_view RequestHead::Header(std::string_view name) const {
  if (fields_ == nullptr) return {};
  for (const Field& field : *fields_) {
    if (text::EqualsIgnoringCase(field.name, name)) return field.value;
  }
  return {};
}

void RequestHead::Keep() {
  if (fields_ == nullptr) return;  // nothing of the request parsed yet
  if (fields_ != &kept_fields_) kept_fields_.assign(fields_->begin(), fields_->end());
  fields_ = &kept_fields_;

  std::size_t size = method_.size() + target_.size();
  for (const Field& field : kept_fields_) size += field.name.size() + field.value.size();
  // Built beside the old storage, which some views may still point into, then put in its place.
  auto text = std::make_unique<char[]>(size);
  char* at = text.get();
  const auto copy = [&at](std::string_view& part) {
    if (!part.empty()) std::memcpy(at, part.data(), part.size());
    part = std::string_view(at, part.size());
    at += part.size();
  };
  copy(method_);
  copy(target_);
  for (Field& field : kept_fields_) {
    copy(field.name);
    copy(field.value);
  }
  kept_text_ = std::move(text);
  copies_.clear();  // kept_text_ holds them now
}

void RequestHead::Clear() {
  method_ = target_ = {};
  fields_ = nullptr;
  kept_fields_ = std::vector<Field>();
  kept_text_.reset();
  copies_.clear();
}

}  // namespace brindle::platform::web
