// The MC reply decoding on hostile bodies: the envelope (DecodeMcRet), the ACL body
// (DecodeAclKeyGrant) and the JSON reader under both. Checks UTF-8 repair, and compares the decoded
// fields with a decoding through nlohmann's own document model whenever the keys leave no doubt
// about which member a field reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mc_client.h"
#include "fuzz_support.h"
#include "platform/json/reader.h"
#include "platform/text/utf8.h"

namespace {

namespace json = brindle::platform::json;
using brindle::fuzz::Shown;
using Document = nlohmann::ordered_json;

// A plain UTF-8 validator: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length = 0;
    uint32_t code = 0;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07u;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// The deepest nesting of arrays and objects, strings skipped.
std::size_t NestingDepth(std::string_view json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower;
}

// True when no two members of the object have keys that are equal without regard to case, so
// that "the last matching member" and "the only matching member" are the same thing.
bool KeysAreDistinct(const Document& object) {
  std::set<std::string> seen;
  for (const auto& [key, value] : object.items()) {
    if (!seen.insert(Lower(key)).second) return false;
  }
  return true;
}

const Document* Find(const Document& object, std::string_view key) {
  for (const auto& [name, value] : object.items()) {
    if (Lower(name) == key) return &value;
  }
  return nullptr;
}

// The field rules written out again: missing or null is zero, integers only within 64 bits.
std::optional<int64_t> ReferenceInt64(const Document* member, bool& ok) {
  ok = true;
  if (member == nullptr || member->is_null()) return 0;
  if (member->is_number_integer() && member->is_number_unsigned()) {
    const auto value = member->get<uint64_t>();
    if (value <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(value);
  } else if (member->is_number_integer()) {
    return member->get<int64_t>();
  }
  ok = false;
  return std::nullopt;
}

std::optional<std::string> ReferenceString(const Document* member, bool& ok) {
  ok = true;
  if (member == nullptr || member->is_null()) return std::string();
  if (member->is_string()) return member->get<std::string>();
  ok = false;
  return std::nullopt;
}

void CompareEnvelope(const Document& document, std::string_view body) {
  const auto envelope = brindle::agent::DecodeMcRet(body);
  if (document.is_null()) {
    FUZZ_CHECK(envelope && envelope->code == 0 && envelope->msg.empty(), "null body not an empty envelope");
    return;
  }
  if (!document.is_object()) {
    FUZZ_CHECK(!envelope, "non-object body accepted as an envelope");
    return;
  }
  if (!KeysAreDistinct(document)) return;
  bool code_ok = false;
  bool msg_ok = false;
  const auto code = ReferenceInt64(Find(document, "code"), code_ok);
  const auto msg = ReferenceString(Find(document, "msg"), msg_ok);
  FUZZ_CHECK(envelope.has_value() == (code_ok && msg_ok), "envelope accepted or refused against the rules");
  if (envelope) {
    FUZZ_CHECK(envelope->code == *code && envelope->msg == *msg, "envelope fields differ from the reference");
  } else {
    FUZZ_CHECK(envelope.error().message.starts_with("字段 McRet."),
               "envelope error of an unexpected form: " + Shown(envelope.error().message));
  }
}

void CompareAclData(const Document& document, std::string_view body) {
  const auto acl = brindle::agent::DecodeAclKeyGrant(body);
  if (document.is_null()) {
    FUZZ_CHECK(acl && acl->key.empty() && acl->expire == 0, "null body not an empty ACL body");
    return;
  }
  if (!document.is_object()) {
    FUZZ_CHECK(!acl, "non-object body accepted as an ACL body");
    return;
  }
  if (!KeysAreDistinct(document)) return;
  const Document* data = Find(document, "data");
  if (data == nullptr || data->is_null()) {
    FUZZ_CHECK(acl && acl->key.empty() && acl->expire == 0, "absent data not an empty ACL key");
    return;
  }
  if (!data->is_object()) {
    FUZZ_CHECK(!acl, "non-object data accepted");
    return;
  }
  if (!KeysAreDistinct(*data)) return;
  bool key_ok = false;
  bool expire_ok = false;
  const auto key = ReferenceString(Find(*data, "acl_key"), key_ok);
  const auto expire = ReferenceInt64(Find(*data, "expire"), expire_ok);
  FUZZ_CHECK(acl.has_value() == (key_ok && expire_ok), "ACL body accepted or refused against the rules");
  if (acl) FUZZ_CHECK(acl->key == *key && acl->expire == *expire, "ACL fields differ from the reference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string repaired = brindle::platform::text::RepairUtf8(body);
  FUZZ_CHECK(IsValidUtf8(repaired), "repaired text is not valid UTF-8");
  FUZZ_CHECK(brindle::platform::text::RepairUtf8(repaired) == repaired, "repair is not idempotent");
  if (IsValidUtf8(body)) FUZZ_CHECK(repaired == body, "valid UTF-8 changed by repair");

  const auto parsed = json::Parse(body);
  // nlohmann's reader, the reference, stops at a NUL byte as if the input ended there.
  if (body.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!parsed, "a body with a NUL byte was accepted");
    return 0;
  }
  if (NestingDepth(repaired) > json::kMaxDepth) {
    FUZZ_CHECK(!parsed, "a body nested deeper than the limit was accepted");
    return 0;
  }
  const Document document = Document::parse(repaired, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.has_value() == !document.is_discarded(),
             "reader and reference disagree on whether the body is JSON");
  if (!parsed) {
    FUZZ_CHECK(!brindle::agent::DecodeMcRet(body), "envelope decoded from a body that is not JSON");
    FUZZ_CHECK(!brindle::agent::DecodeAclKeyGrant(body), "ACL body decoded from a body that is not JSON");
    return 0;
  }
  CompareEnvelope(document, body);
  CompareAclData(document, body);
  return 0;
}
