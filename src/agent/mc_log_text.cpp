#include "agent/mc_log_text.h"

#include <optional>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/outside_text.h"

namespace brindle::agent {
namespace {

constexpr std::string_view kAclKey = "acl_key";
constexpr std::string_view kMask = "***";
constexpr std::string_view kParserQuote = "; last read: ";

// A JSON string in the body: its content, and where the scan goes on after it.
struct StringToken {
  std::size_t content_begin = 0;
  std::size_t content_end = 0;
  std::size_t next = 0;
  bool closed = false;  // false when the body ends inside the string
};

StringToken ReadString(std::string_view body, std::size_t open) {
  std::size_t at = open + 1;
  while (at < body.size() && body[at] != '"') at += body[at] == '\\' ? 2 : 1;
  if (at >= body.size()) return {open + 1, body.size(), body.size(), false};
  return {open + 1, at, at + 1, true};
}

std::size_t SkipBlanks(std::string_view body, std::size_t at) {
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
  return at;
}

// The text a member name's content stands for, its escapes decoded; none when it is longer than
// acl_key or holds an escape beyond ASCII or a malformed one, since such a name is never acl_key.
std::optional<std::string> DecodedName(std::string_view content) {
  std::string name;
  for (std::size_t at = 0; at < content.size(); ++at) {
    if (name.size() > kAclKey.size()) return std::nullopt;
    if (content[at] != '\\') {
      name += content[at];
      continue;
    }
    if (at + 1 >= content.size()) return std::nullopt;
    const char escaped = content[++at];
    if (escaped == '"' || escaped == '\\' || escaped == '/') {
      name += escaped;
    } else if (escaped == 'u' && at + 4 < content.size()) {
      int value = 0;
      for (std::size_t digit = 1; digit <= 4; ++digit) {
        const std::optional<int> nibble = platform::text::HexDigitValue(content[at + digit]);
        if (!nibble) return std::nullopt;
        value = value * 16 + *nibble;
      }
      if (value >= 0x80) return std::nullopt;
      name += static_cast<char>(value);
      at += 4;
    } else {
      return std::nullopt;  // \b, \f, \n, \r, \t: controls, which acl_key has none of
    }
  }
  return name;
}

bool IsAclKeyName(std::string_view content) {
  const std::optional<std::string> name = DecodedName(content);
  return name && platform::text::EqualsIgnoringCase(*name, kAclKey);
}

// The content of every acl_key member's string value, as ranges of the body, in order.
std::vector<StringToken> AclKeyValues(std::string_view body) {
  std::vector<StringToken> values;
  std::size_t at = 0;
  while ((at = body.find('"', at)) != std::string_view::npos) {
    const StringToken name = ReadString(body, at);
    at = name.next;
    if (!name.closed) break;
    const std::size_t colon = SkipBlanks(body, at);
    // A string not followed by ':' is a value, and the next string is read as a name again.
    if (colon >= body.size() || body[colon] != ':') continue;
    if (!IsAclKeyName(body.substr(name.content_begin, name.content_end - name.content_begin))) continue;
    const std::size_t open = SkipBlanks(body, colon + 1);
    if (open >= body.size() || body[open] != '"') continue;
    const StringToken value = ReadString(body, open);
    values.push_back(value);
    at = value.next;
  }
  return values;
}

}  // namespace

std::string MaskAclKeys(std::string_view body) {
  std::string masked;
  std::size_t copied = 0;
  for (const StringToken& value : AclKeyValues(body)) {
    masked.append(body.substr(copied, value.content_begin - copied));
    masked.append(kMask);
    copied = value.content_end;
  }
  masked.append(body.substr(copied));
  return masked;
}

bool HoldsAclKey(std::string_view body) { return !AclKeyValues(body).empty(); }

std::string BodyForLog(std::string_view body) { return platform::text::OutsideText(MaskAclKeys(body)); }

std::string ParseErrorForLog(std::string_view error, std::string_view body) {
  if (HoldsAclKey(body)) {
    if (const std::size_t quote = error.find(kParserQuote); quote != std::string_view::npos) {
      return platform::text::OutsideText(std::string(error.substr(0, quote)) +
                                         "（出错处的内容可能含 acl_key，已略去）");
    }
  }
  return platform::text::OutsideText(error);
}

}  // namespace brindle::agent
