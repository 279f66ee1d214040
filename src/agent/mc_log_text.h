#pragma once

#include <string>
#include <string_view>

// What of the MC's replies a log line may carry: never the ACL key, and only through OutsideText.
namespace brindle::agent {

// The body with the content of every acl_key member's string value replaced by "***". A member is
// found by a scan for a quoted name followed by ':' and a string, so it is found at any depth and
// in a body that is not JSON as a whole (one cut short, say); the name matches as the reply's
// decoder matches it, escapes decoded and ASCII case ignored ("acl_key", "ACL_KEY", "acl\u005fkey").
// A value cut short by the end of the body is masked to that end. Values of other types stay.
std::string MaskAclKeys(std::string_view body);

// Whether the same scan finds an acl_key member with a string value.
bool HoldsAclKey(std::string_view body);

// A reply body for a log line: its keys masked, then cut and escaped by OutsideText.
std::string BodyForLog(std::string_view body);

// The parser's error for a reply body that is not JSON, for a log line. The parser quotes the
// bytes it stopped at ("; last read: '...'"), which may be a piece of the key: when the body
// holds an acl_key member, the quote is left out and a note says so.
std::string ParseErrorForLog(std::string_view error, std::string_view body);

}  // namespace brindle::agent
