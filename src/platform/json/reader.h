#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::json {

// A parsed JSON value that keeps every object member in document order, duplicates included,
// so that the decoding rules below can pick the right one.
struct Value {
  enum class Type { kNull, kBoolean, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Type type = Type::kNull;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text = {};  // strings, and the literal text of floats
  std::vector<std::pair<std::string, Value>> members = {};
  std::vector<Value> items = {};
};

// How deeply arrays and objects may nest. Values are freed recursively, so a deeper document from
// a hostile server would overflow the stack of the thread that drops it.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one JSON document; nothing but white space may follow the value, no raw NUL byte may
// appear, and no more than kMaxDepth arrays and objects may nest. Invalid UTF-8 is replaced by U+FFFD first, so it
// never fails the parse.
std::expected<Value, platform::Error> Parse(std::string_view text);

// The member for a field: each member whose key matches the field's key, exactly or without
// regard to (ASCII) case, sets the field in turn, so the last such member in document order
// wins; null when there is none.
const Value* Member(const Value& object, std::string_view key);

// Field decoders: a missing member or null gives zero or empty; integers only as JSON integers
// within 64 bits; any other type is an error naming the field.
std::expected<int64_t, platform::Error> Int64Field(const Value& object, std::string_view key, std::string_view field);
std::expected<std::string, platform::Error> StringField(const Value& object, std::string_view key,
                                                        std::string_view field);

// The object a struct is decoded from: null when the value is absent or JSON null (the struct
// keeps its zero values), the value itself when it is an object, and an error naming the target
// ("McRet 类型的值", "字段 AclData.data（AclKey 类型）") for any other type; the message puts the
// target right before "应为", so a target ends in a Chinese character or a full-width bracket.
std::expected<const Value*, platform::Error> ObjectFor(const Value* value, std::string_view target);

// The name of a value's type as error messages show it ("字符串", "数字", "对象", ...).
std::string_view TypeName(const Value& value);

}  // namespace brindle::platform::json
