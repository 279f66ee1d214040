#include "platform/json/reader.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace brindle::platform::json {
namespace {

using platform::Error;

// Builds Values from the parser's events, keeping members in document order.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Value{}); }
  bool boolean(bool) override { return Add(Value{.type = Value::Type::kBoolean}); }
  bool number_integer(number_integer_t value) override {
    return Add(Value{.type = Value::Type::kInteger, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Add(Value{.type = Value::Type::kUnsigned, .unsigned_integer = value});
  }
  bool number_float(number_float_t, const string_t& literal) override {
    return Add(Value{.type = Value::Type::kFloat, .text = literal});
  }
  bool string(string_t& value) override { return Add(Value{.type = Value::Type::kString, .text = std::move(value)}); }
  bool binary(binary_t&) override { return Add(Value{}); }
  bool start_object(std::size_t) override { return Open(Value::Type::kObject); }
  bool key(string_t& name) override {
    keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Type::kArray); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Value::Type type) {
    if (open_.size() == kMaxDepth) {
      error_ = fmt::format("JSON 嵌套过深：数组和对象最多只能嵌套 {} 层", kMaxDepth);
      return false;
    }
    open_.push_back(Value{.type = type});
    return true;
  }
  bool Close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }
  bool Add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().type == Value::Type::kObject) {
      open_.back().members.emplace_back(std::move(keys_.back()), std::move(value));
      keys_.pop_back();
    } else {
      open_.back().items.push_back(std::move(value));
    }
    return true;
  }

  Value root_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
  std::string error_;
};

}  // namespace

std::expected<Value, Error> Parse(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input, so anything could follow a value
  // behind one; JSON has no place for a raw NUL at all.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{fmt::format("JSON 中偏移 {} 处有 NUL 字符", nul)});
  }
  const std::string repaired = platform::text::RepairUtf8(text);
  Builder builder;
  const bool parsed = nlohmann::json::sax_parse(repaired, &builder, nlohmann::json::input_format_t::json, true);
  if (!parsed) return std::unexpected(Error{builder.error()});
  return std::move(builder.root());
}

const Value* Member(const Value& object, std::string_view key) {
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (platform::text::EqualsIgnoringCase(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::string_view TypeName(const Value& value) {
  switch (value.type) {
    case Value::Type::kNull: return "null";
    case Value::Type::kBoolean: return "布尔值";
    case Value::Type::kInteger:
    case Value::Type::kUnsigned:
    case Value::Type::kFloat: return "数字";
    case Value::Type::kString: return "字符串";
    case Value::Type::kArray: return "数组";
    case Value::Type::kObject: return "对象";
  }
  return "值";
}

std::expected<const Value*, Error> ObjectFor(const Value* value, std::string_view target) {
  if (value == nullptr || value->type == Value::Type::kNull) return nullptr;
  if (value->type == Value::Type::kObject) return value;
  return std::unexpected(Error{fmt::format("{}应为 JSON 对象，实际为 JSON {}", target, TypeName(*value))});
}

std::expected<int64_t, Error> Int64Field(const Value& object, std::string_view key, std::string_view field) {
  const Value* member = Member(object, key);
  if (member == nullptr || member->type == Value::Type::kNull) return 0;
  if (member->type == Value::Type::kInteger) return member->integer;
  if (member->type == Value::Type::kUnsigned && member->unsigned_integer <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(member->unsigned_integer);
  }
  std::string shown(TypeName(*member));
  if (member->type == Value::Type::kFloat) shown = fmt::format("{} {}", shown, member->text);
  if (member->type == Value::Type::kUnsigned) shown = fmt::format("{} {}", shown, member->unsigned_integer);
  return std::unexpected(Error{fmt::format("字段 {} 应为 int64 整数，实际为 JSON {}", field, shown)});
}

std::expected<std::string, Error> StringField(const Value& object, std::string_view key, std::string_view field) {
  const Value* member = Member(object, key);
  if (member == nullptr || member->type == Value::Type::kNull) return std::string();
  if (member->type == Value::Type::kString) return member->text;
  return std::unexpected(Error{fmt::format("字段 {} 应为字符串，实际为 JSON {}", field, TypeName(*member))});
}

}  // namespace brindle::platform::json
