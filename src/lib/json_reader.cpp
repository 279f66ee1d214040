/*
 * Turns JSON text into a tree of Values and reads single fields from it with typed errors. Parse
 * refuses NUL bytes, repairs the UTF-8 and runs nlohmann's event parser, whose events Builder
 * assembles into the tree. Callers then look fields up by name through Int64Field and StringField,
 * which both rely on Member and treat a missing or null field as the zero value. Failures come
 * back as an Error whose text starts with "json:" or is the parser's own message.
 */
#include "lib/json_reader.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace brindle::lib::json {
namespace {

using platform::Error;

// Folds only A-Z, so bytes beyond ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Builds Values from the parser's events, keeping members in document order.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Value{}); }
  // Only the type is kept, which is enough for an error message to name it.
  bool boolean(bool) override { return Add(Value{.type = Value::Type::Boolean}); }
  // The parser reports negative integers here and the others through number_unsigned, so a reader
  // of integers has to handle both types.
  bool number_integer(number_integer_t value) override {
    return Add(Value{.type = Value::Type::Integer, .integer = value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Add(Value{.type = Value::Type::Unsigned, .unsigned_integer = value});
  }
  // Keeps the number as written, so an error can show 1e3 rather than a reformatted value.
  bool number_float(number_float_t, const string_t& literal) override {
    return Add(Value{.type = Value::Type::Float, .text = literal});
  }
  bool string(string_t& value) override { return Add(Value{.type = Value::Type::String, .text = std::move(value)}); }
  bool binary(binary_t&) override { return Add(Value{}); }
  bool start_object(std::size_t) override { return Open(Value::Type::Object); }
  bool key(string_t& name) override {
    keys_.push_back(std::move(name));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Type::Array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Returning false stops the parser; Parse then passes this text on.
    error_ = error.what();
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool Open(Value::Type type) {
    // Checked before the push, so kMaxDepth open containers are allowed and one more fails. The
    // parser does not call parse_error when a handler returns false, so the message is set here.
    if (open_.size() == kMaxDepth) {
      error_ = fmt::format("json: exceeded max depth of {} nested arrays and objects", kMaxDepth);
      return false;
    }
    open_.push_back(Value{.type = type});
    return true;
  }
  // A finished container is added to its parent like a plain value. It has to leave open_ first,
  // or Add would put it inside itself.
  bool Close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    return Add(std::move(done));
  }
  // The last key always belongs to the innermost object still waiting for a value. In
  // {"a":{"b":1}} the keys are a, b; the 1 takes b, then the closed inner object takes a. With
  // nothing open, the value is the root.
  bool Add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().type == Value::Type::Object) {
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

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
std::size_t ValidSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string RepairUtf8(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = ValidSequenceLength(text);
    if (length == 0) {
      repaired += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken sequence survives. E2 82 41
      // becomes two replacement characters and "A".
      text.remove_prefix(1);
    } else {
      repaired.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return repaired;
}

std::expected<Value, Error> Parse(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input, so anything could follow a value
  // behind one; JSON has no place for a raw NUL at all.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{fmt::format("json: invalid character NUL at offset {}", nul)});
  }
  // The parser refuses invalid UTF-8, so the repair has to come first. The NUL check runs before
  // it so that its offset counts the bytes as received.
  const std::string repaired = RepairUtf8(text);
  Builder builder;
  // The last argument makes anything but blanks after the value an error.
  const bool parsed = nlohmann::json::sax_parse(repaired, &builder, nlohmann::json::input_format_t::json, true);
  if (!parsed) return std::unexpected(Error{builder.error()});
  return std::move(builder.root());
}

// The result points into object and is valid only while that object lives unchanged.
const Value* Member(const Value& object, std::string_view key) {
  // Searching from the back lets the last duplicate win: {"code":1,"Code":200} gives 200 for
  // "code".
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (EqualFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

std::string_view TypeName(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Boolean: return "bool";
    case Value::Type::Integer:
    case Value::Type::Unsigned:
    case Value::Type::Float: return "number";
    case Value::Type::String: return "string";
    case Value::Type::Array: return "array";
    case Value::Type::Object: return "object";
  }
  return "value";
}

std::expected<int64_t, Error> Int64Field(const Value& object, std::string_view key, std::string_view field) {
  const Value* member = Member(object, key);
  if (member == nullptr || member->type == Value::Type::Null) return 0;
  if (member->type == Value::Type::Integer) return member->integer;
  // 9223372036854775807 still fits; one more falls through to the error, which shows the number
  // itself.
  if (member->type == Value::Type::Unsigned && member->unsigned_integer <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(member->unsigned_integer);
  }
  std::string shown(TypeName(*member));
  // Floats are refused even when whole: 200.0 is reported as "number 200.0".
  if (member->type == Value::Type::Float) shown = "number " + member->text;
  if (member->type == Value::Type::Unsigned) shown = fmt::format("number {}", member->unsigned_integer);
  return std::unexpected(Error{fmt::format("json: cannot unmarshal {} into field {} of type int64", shown, field)});
}

std::expected<std::string, Error> StringField(const Value& object, std::string_view key, std::string_view field) {
  const Value* member = Member(object, key);
  if (member == nullptr || member->type == Value::Type::Null) return std::string();
  if (member->type == Value::Type::String) return member->text;
  return std::unexpected(
      Error{fmt::format("json: cannot unmarshal {} into field {} of type string", TypeName(*member), field)});
}

}  // namespace brindle::lib::json
