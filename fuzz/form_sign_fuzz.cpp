// The form encoder and the request signer on hostile fields, each against a straightforward
// reference: the encoding written from its rule, a decoder that must give the fields back, and an
// MD5 written from RFC 1321 for the signature.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/mc_client.h"
#include "fuzz_support.h"

namespace {

using brindle::fuzz::Shown;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::string ReferenceEscape(std::string_view text) {
  static constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  std::string out;
  for (const char c : text) {
    if (kKept.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      out += escape;
    }
  }
  return out;
}

std::string ReferenceForm(const Fields& sorted) {
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += '&';
    out += ReferenceEscape(sorted[i].first) + "=" + ReferenceEscape(sorted[i].second);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case digits only
}

// Reads a form body back into its fields; a malformed body fails the check.
Fields DecodeForm(std::string_view body) {
  Fields fields;
  if (body.empty()) return fields;
  auto unescape = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%') {
        FUZZ_CHECK(i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0,
              "bad escape in the form body");
        out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = std::min(body.find('&', start), body.size());
    const std::string_view pair = body.substr(start, amp - start);
    const std::size_t equals = pair.find('=');
    FUZZ_CHECK(equals != std::string_view::npos, "form pair without '='");
    fields.emplace_back(unescape(pair.substr(0, equals)), unescape(pair.substr(equals + 1)));
    if (amp == body.size()) break;
    start = amp + 1;
  }
  return fields;
}

// MD5 as RFC 1321 describes it, one block at a time.
std::string ReferenceMd5Hex(std::string_view message) {
  // floor(abs(sin(i + 1)) * 2^32), as listed in RFC 1321.
  static constexpr uint32_t kSine[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::string padded(message);
  padded += '\x80';
  while (padded.size() % 64 != 56) padded += '\0';
  const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  for (int i = 0; i < 8; ++i) padded += static_cast<char>((bits >> (8 * i)) & 0xFF);

  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto rotate = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      words[i] = 0;
      for (int b = 3; b >= 0; --b) {
        words[i] = (words[i] << 8) | static_cast<unsigned char>(padded[block + static_cast<std::size_t>(4 * i + b)]);
      }
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f = 0;
      int g = 0;
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      const uint32_t next = b + rotate(a + f + kSine[i] + words[g], kShift[i]);
      a = d, d = c, c = b, b = next;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  }
  std::string hex;
  for (const uint32_t word : state) {
    for (int i = 0; i < 4; ++i) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", (word >> (8 * i)) & 0xFF);
      hex += digits;
    }
  }
  return hex;
}

bool ByteLess(const std::string& a, const std::string& b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int order = std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string secret = provider.ConsumeRandomLengthString(64);
  brindle::agent::Params params;
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count && provider.remaining_bytes() > 0; ++i) {
    std::string name = provider.ConsumeRandomLengthString(32);
    params[std::move(name)] = provider.ConsumeRandomLengthString(256);
  }

  // The reference's own order: plain byte comparison, each name once.
  Fields sorted(params.begin(), params.end());
  std::ranges::shuffle(sorted, std::minstd_rand(static_cast<unsigned>(size)));
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return ByteLess(a.first, b.first); });

  const std::string body = brindle::agent::FormEncode(params);
  FUZZ_CHECK(body == ReferenceForm(sorted), "form body differs from the reference: " + Shown(body));
  FUZZ_CHECK(DecodeForm(body) == sorted, "form body does not decode to its fields: " + Shown(body));

  std::string signed_text;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) signed_text += '&';
    signed_text += sorted[i].first + "=" + sorted[i].second;
  }
  signed_text += secret;
  const auto signature = brindle::agent::SignUrlMd5(secret, params);
  FUZZ_CHECK(signature.has_value(), "signing failed");
  FUZZ_CHECK(*signature == ReferenceMd5Hex(signed_text),
        "signature differs from the reference MD5 of " + Shown(signed_text) + ": " + *signature);
  return 0;
}
