#include "platform/web/message_framing.h"

#include <array>

#include "platform/http/ip_address.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace brindle::platform::web {
namespace {

// The characters of each kind, looked up by byte: a host is checked on every request.
enum CharClass : unsigned char { kToken = 1, kHostName = 2, kIpLiteral = 4 };

constexpr std::array<unsigned char, 256> MakeCharClasses() {
  std::array<unsigned char, 256> classes{};
  const auto mark = [&classes](std::string_view chars, unsigned char kind) {
    for (const char c : chars) classes[static_cast<unsigned char>(c)] |= kind;
  };
  constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  mark(kAlnum, kToken | kHostName | kIpLiteral);
  mark("!#$%&'*+-.^_`|~", kToken);
  // A registered name: unreserved and sub-delimiter characters ('%' starts an escape).
  mark("-._~!$&'()*+,;=", kHostName | kIpLiteral);
  mark(":", kIpLiteral);
  return classes;
}

constexpr std::array<unsigned char, 256> kCharClasses = MakeCharClasses();

bool AllOf(std::string_view text, unsigned char kind) {
  for (const char c : text) {
    if ((kCharClasses[static_cast<unsigned char>(c)] & kind) == 0) return false;
  }
  return true;
}

// A token as HTTP defines it: the characters of field names, methods and coding names.
bool IsToken(std::string_view text) { return !text.empty() && AllOf(text, kToken); }

// What a bracketed host holds: an IPv6 address, or a future version's ("v" HEXDIG... "." ...).
bool IsIpLiteral(std::string_view inside) {
  if (inside.starts_with('v') || inside.starts_with('V')) {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (const char c : inside.substr(1, dot - 1)) {
      if (!text::HexDigitValue(c)) return false;
    }
    return AllOf(inside.substr(dot + 1), kIpLiteral);
  }
  return inside.find(':') != std::string_view::npos && http::ParseIp(inside).has_value();
}

bool IsPortPart(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  for (const char c : rest.substr(1)) {
    if (!text::IsAsciiDigit(c)) return false;
  }
  return true;
}

// The host part of a valid host text (brackets included), or none when the text is not one.
std::optional<std::string_view> HostPart(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(text.substr(1, close - 1))) return std::nullopt;
    if (!IsPortPart(text.substr(close + 1))) return std::nullopt;
    return text.substr(0, close + 1);
  }
  // A registered name (unreserved and sub-delimiter characters, %HH escapes), in one pass.
  std::size_t end = 0;
  while (end < text.size()) {
    const char c = text[end];
    if ((kCharClasses[static_cast<unsigned char>(c)] & kHostName) != 0) {
      ++end;
    } else if (c == '%' && end + 2 < text.size() && text::HexDigitValue(text[end + 1]) &&
               text::HexDigitValue(text[end + 2])) {
      end += 3;
    } else {
      break;
    }
  }
  if (!IsPortPart(text.substr(end))) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace

MessageFraming::MessageFraming(int version, std::string_view target) : version_(version) {
  if (const auto authority = AbsoluteFormAuthority(target)) {
    // A URI whose host is empty, or that carries user information, names no host to serve.
    const auto host = HostPart(*authority);
    target_valid_ = host.has_value() && !host->empty();
  }
}

void MessageFraming::AddField(std::string_view name, std::string_view value) {
  // Most fields are none of these four, and their lengths tell them apart at once.
  switch (name.size()) {
    case 4:
      if (!text::EqualsIgnoringCase(name, "Host")) return;
      ++host_fields_;
      host_valid_ = host_valid_ && IsValidHost(value);
      return;
    case 6:
      if (!text::EqualsIgnoringCase(name, "Expect") || version_ < 11) return;
      if (text::EqualsIgnoringCase(text::Trim(value, text::kSpaceAndTab), "100-continue")) expects_continue_ = true;
      return;
    case 14: content_length_ = content_length_ || text::EqualsIgnoringCase(name, "Content-Length"); return;
    case 17:
      if (!text::EqualsIgnoringCase(name, "Transfer-Encoding")) return;
      break;
    default: return;
  }
  transfer_encoding_ = true;
  // The codings of every Transfer-Encoding field, in order, as one list; empty elements count
  // for nothing.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = text::Trim(value.substr(0, comma), text::kSpaceAndTab);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (element.empty()) continue;
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = text::Trim(element.substr(0, semicolon), text::kSpaceAndTab);
    const bool chunked = text::EqualsIgnoringCase(coding, "chunked");
    if (!IsToken(coding) || (chunked && semicolon != std::string_view::npos)) {
      bad_coding_ = true;  // chunked takes no parameters, and the parser would not see it as chunked
    } else if (chunked) {
      ++chunked_codings_;
    } else {
      other_coding_ = true;
    }
    chunked_last_ = chunked;
  }
}

std::optional<int> MessageFraming::Refusal() const {
  if (!target_valid_ || host_fields_ > 1 || !host_valid_ || (version_ >= 11 && host_fields_ == 0)) return 400;
  if (!transfer_encoding_) return std::nullopt;
  // A message with two framings, or one its sender's version cannot frame, is read differently
  // by different hops.
  if (content_length_ || version_ < 11) return 400;
  if (bad_coding_ || (chunked_codings_ == 0 && !other_coding_)) return 400;
  if (chunked_codings_ > 0 && (chunked_codings_ > 1 || !chunked_last_)) return 400;
  if (other_coding_) return 501;
  return std::nullopt;
}

std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;  // the origin form of nearly every request
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && text::EqualsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

bool IsValidHost(std::string_view text) { return HostPart(text).has_value(); }

}  // namespace brindle::platform::web
