#include "platform/web/message_framing.h"

#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace brindle::platform::web {
namespace {

constexpr bool IsSubDelimiter(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// A token as HTTP defines it: the characters of field names, methods and coding names.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!text::IsAsciiAlnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A registered name: unreserved and sub-delimiter characters, and %HH escapes.
bool IsRegisteredName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !text::HexDigitValue(name[i + 1]) || !text::HexDigitValue(name[i + 2])) return false;
      i += 2;
    } else if (!text::IsUrlUnreserved(c) && !IsSubDelimiter(c)) {
      return false;
    }
  }
  return true;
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
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (const char c : text.substr(1, close - 1)) {
      if (!text::IsUrlUnreserved(c) && !IsSubDelimiter(c) && c != ':') return std::nullopt;
    }
    if (!IsPortPart(text.substr(close + 1))) return std::nullopt;
    return text.substr(0, close + 1);
  }
  const std::size_t colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  if (!IsRegisteredName(host)) return std::nullopt;
  if (colon != std::string_view::npos && !IsPortPart(text.substr(colon))) return std::nullopt;
  return host;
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
  if (text::EqualsIgnoringCase(name, "Host")) {
    ++host_fields_;
    host_valid_ = host_valid_ && IsValidHost(value);
  } else if (text::EqualsIgnoringCase(name, "Content-Length")) {
    content_length_ = true;
  } else if (text::EqualsIgnoringCase(name, "Transfer-Encoding")) {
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
  } else if (text::EqualsIgnoringCase(name, "Expect")) {
    expects_continue_ =
        expects_continue_ ||
        (version_ >= 11 && text::EqualsIgnoringCase(text::Trim(value, text::kSpaceAndTab), "100-continue"));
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
