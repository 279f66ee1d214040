#pragma once

#include <optional>
#include <string_view>

namespace brindle::platform::web {

// The checks a request's header must pass before its body is read, so that every hop reads the
// same message boundaries (no request smuggled inside another's body) and every check sees the
// same host. Fed the header's fields one by one as they are parsed, then judged once it is whole.
// Holds no view: what it keeps are counts and flags.
class MessageFraming {
 public:
  // version is 10 for HTTP/1.0, 11 for HTTP/1.1; target is the request line's.
  MessageFraming(int version, std::string_view target);

  void AddField(std::string_view name, std::string_view value);

  // The status to refuse the request with (the connection then closes), or none when the
  // message may be read:
  // - 400 when an HTTP/1.1 request has no Host, or any request has two or an invalid one, or an
  //   absolute-form target has no valid authority;
  // - 400 when both Content-Length and Transfer-Encoding are given, when an HTTP/1.0 request has
  //   a Transfer-Encoding, or when chunked is not its single, final coding;
  // - 501 when a Transfer-Encoding names a coding other than chunked, which this server does not
  //   decode.
  // Differing Content-Length values are the parser's to refuse.
  std::optional<int> Refusal() const;

  // Whether the body is framed by chunked coding; meaningful once Refusal() is none.
  bool Chunked() const { return transfer_encoding_; }

  // Whether the client waits for "100 Continue" before it sends the body (HTTP/1.1 only).
  bool ExpectsContinue() const { return expects_continue_; }

 private:
  int version_;
  bool target_valid_ = true;
  int host_fields_ = 0;
  bool host_valid_ = true;
  bool content_length_ = false;
  bool transfer_encoding_ = false;
  int chunked_codings_ = 0;
  bool chunked_last_ = false;
  bool other_coding_ = false;
  bool bad_coding_ = false;
  bool expects_continue_ = false;
};

// The authority of an absolute-form target ("http://host:port/path" gives "host:port"), which
// stands for the request's host in place of its Host field; none for any other form.
std::optional<std::string_view> AbsoluteFormAuthority(std::string_view target);

// Whether text is a host as a Host field or an authority gives it: a registered name, an IPv4
// address or a bracketed IP literal, then an optional ":" and a decimal port. No user
// information, no path, no blanks.
bool IsValidHost(std::string_view text);

}  // namespace brindle::platform::web
