#include "platform/http/url.h"
#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/host_port.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace brindle::platform::http {
namespace {

using text::IsAsciiAlpha;
using text::IsAsciiDigit;
bool IsHex(char c) { return text::HexDigitValue(c).has_value(); }

// The length of the scheme before the first ':', or none when the text does not start with one.
std::optional<std::size_t> SchemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAsciiAlpha(c)) continue;
    if (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') return i;
    return std::nullopt;
  }
  return std::nullopt;
}

// A reference split into its generic components (RFC 3986), the fragment left out.
struct Components {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

Components Split(std::string_view text) {
  Components parts;
  text = text.substr(0, text.find('#'));
  if (const auto length = SchemeLength(text); length && *length > 0) {
    parts.scheme = std::string(text.substr(0, *length));
    text.remove_prefix(*length + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const std::size_t end = std::min(text.find_first_of("/?"), text.size());
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end);
  }
  if (const std::size_t question = text.find('?'); question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  parts.path = std::string(text);
  return parts;
}

void DropLastSegment(std::string& output) {
  const std::size_t slash = output.rfind('/');
  output.erase(slash == std::string::npos ? 0 : slash);
}

std::string RemoveDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      DropLastSegment(output);
    } else if (input == "/..") {
      input = "/";
      DropLastSegment(output);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      const std::size_t end = std::min(input.find('/', input[0] == '/' ? 1 : 0), input.size());
      output += input.substr(0, end);
      input.erase(0, end);
    }
  }
  return output;
}

std::string Merge(const Components& base, std::string_view path) {
  if (base.authority && base.path.empty()) return "/" + std::string(path);
  const std::size_t slash = base.path.rfind('/');
  return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + std::string(path);
}

// Where the user info of a URL lies: from `start` up to the "@" before the host at `at`.
struct UserInfoSpan {
  std::size_t start;
  std::size_t at;
};

std::optional<UserInfoSpan> FindUserInfo(std::string_view url) {
  std::size_t start = 0;
  if (const auto length = SchemeLength(url); length && *length > 0 && url.substr(*length + 1).starts_with("//")) {
    start = *length + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return UserInfoSpan{start, at};
}

Error ParseError(std::string_view url, std::string_view reason) {
  return Error{fmt::format("无法解析 URL {}：{}", Quote(MaskUserInfo(url)), reason), ErrorKind::kInvalidUrl};
}

bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  return colon_port[0] == ':' && std::all_of(colon_port.begin() + 1, colon_port.end(), IsAsciiDigit);
}

}  // namespace

std::string Url::PortOrDefault() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::expected<Url, Error> ParseUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::unexpected(ParseError(url, "URL 中有控制字符"));
  }
  if (url.starts_with(':')) return std::unexpected(ParseError(url, "缺少协议名（URL 应以 http:// 或 https:// 开头）"));
  const std::optional<UserInfoSpan> user_info = FindUserInfo(url);
  for (std::size_t i = url.find('%'); i != std::string_view::npos; i = url.find('%', i + 1)) {
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
      // The escape is not quoted when it would show a piece of the password.
      if (user_info && i >= user_info->start && i < user_info->at) {
        return std::unexpected(ParseError(url, "用户信息（用户名或密码）中有无效的 URL 转义"));
      }
      return std::unexpected(
          ParseError(url, fmt::format("URL 转义 {} 无效（% 后应为两位十六进制数）", Quote(url.substr(i, 3)))));
    }
  }

  Components parts = Split(url);
  Url result;
  if (parts.scheme) {
    result.scheme = *parts.scheme;
    result.scheme = text::ToLowerAscii(result.scheme);
  }
  if (parts.authority) {
    std::string_view host_port = *parts.authority;
    if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);
    const auto split = text::SplitHostPort(host_port, text::HostPortReading::kLast);
    if (!split) return std::unexpected(ParseError(url, "主机的 IPv6 地址缺少右方括号“]”"));
    const std::string_view colon_port = split->rest;
    if (!ValidOptionalPort(colon_port)) {
      return std::unexpected(ParseError(url, fmt::format("主机后的端口 {} 无效", Quote(colon_port))));
    }
    result.host = std::string(split->host);
    if (!colon_port.empty()) result.port = std::string(colon_port.substr(1));
  }
  result.target = parts.path.empty() ? "/" : parts.path;
  if (parts.query) result.target += "?" + *parts.query;
  return result;
}

std::string ResolveReference(std::string_view base_text, std::string_view reference) {
  const Components base = Split(base_text);
  const Components ref = Split(reference);
  Components target;
  if (ref.scheme) {
    target = ref;
    target.path = RemoveDotSegments(ref.path);
  } else {
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = RemoveDotSegments(ref.path);
      target.query = ref.query;
    } else {
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        target.path = RemoveDotSegments(ref.path.starts_with('/') ? ref.path : Merge(base, ref.path));
        target.query = ref.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  std::string result;
  if (target.scheme) result += *target.scheme + ":";
  if (target.authority) result += "//" + *target.authority;
  result += target.path;
  if (target.query) result += "?" + *target.query;
  return result;
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      quoted += "\\x";
      text::AppendHexByte(quoted, c, text::HexCase::kLower);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string MaskUserInfo(std::string_view url) {
  const std::optional<UserInfoSpan> user_info = FindUserInfo(url);
  if (!user_info) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, user_info->start), url.substr(user_info->at));
}

}  // namespace brindle::platform::http
