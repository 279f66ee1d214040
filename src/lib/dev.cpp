/*
 * Gives the agent its token and its list of web addresses at start-up, both kept as files under
 * runtime. TokenStep reads the stored token and, when there is none, has GetMachineCode make one
 * from the hardware addresses and random characters. AddressStep takes the system's addresses
 * through GetIPs, which filters them with SelectIPs, and WriteAddresses stores them as URLs. Only
 * TokenStep asks for the runtime folder, so it belongs before AddressStep. Failures are printed,
 * logged or dropped, and the work goes on with what is left.
 */
#include "lib/dev.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/lib/tool/util.h"
#include "platform/log/logger.h"
#include "platform/sys/md5.h"
#include "platform/sys/random.h"
#include "platform/sys/temporary_file.h"

namespace brindle::lib {
namespace {

namespace log = platform::log;

constexpr std::u32string_view kDefaultAlphabet = U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Puts the high bits in a lead byte and six bits in each following byte. U+00E9 takes the second
// branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The network routines' diagnostics go to standard output as they are, without a line break.
void PrintDiagnostic(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // With no line break in the text, a buffered stream could hold it back until much later.
  std::fflush(stdout);
}

std::string Dotted(const std::uint8_t* ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace

std::string HardwareAddressText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

std::vector<std::string> GetMacAddrs(const HardwareAddressSource& source) {
  auto addresses = source();
  if (!addresses) {
    PrintDiagnostic(fmt::format("fail to get net interfaces: {}", addresses.error()));
    return {};
  }
  std::vector<std::string> texts;
  for (const auto& bytes : *addresses) {
    // all_of is true for an empty range, so this one test drops empty addresses as well as
    // all-zero ones.
    if (std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })) continue;
    texts.push_back(HardwareAddressText(bytes));
  }
  return texts;
}

std::string RandomString(std::size_t n, std::u32string_view alphabet) {
  // Must come before the loop: an empty alphabet has no index to draw.
  if (alphabet.empty()) alphabet = kDefaultAlphabet;
  std::string text;
  for (std::size_t i = 0; i < n; ++i) AppendUtf8(text, alphabet[platform::sys::RandomBelow(alphabet.size())]);
  return text;
}

// The random part makes each call give a different code, even on the same machine, so a caller
// that needs a lasting one has to store it. With no hardware addresses the digest covers the ten
// random characters alone.
std::string GetMachineCode() {
  std::string seed = fmt::format("{}", fmt::join(GetMacAddrs(), ","));
  seed += RandomString(10);
  return platform::sys::Md5Hex(seed).value_or("");
}

std::vector<std::string> SelectIPs(const std::vector<platform::sys::InterfaceAddress>& addresses) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<std::string> ips;
  for (const auto& address : addresses) {
    // A negative length marks an entry without a usable prefix; 0 still passes.
    if (address.prefix_length < 0) continue;
    const std::uint8_t* ip = nullptr;
    if (address.bytes.size() == 4) {
      ip = address.bytes.data();
    } else if (address.bytes.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, address.bytes.begin())) {
      ip = address.bytes.data() + 12;
    } else {
      continue;
    }
    if (ip[0] == 127) continue;
    ips.push_back(Dotted(ip));
  }
  return ips;
}

std::vector<std::string> GetIPs() {
  auto addresses = platform::sys::InterfaceAddresses();
  if (!addresses) {
    PrintDiagnostic(fmt::format("fail to get net interface addrs: {}", addresses.error()));
    return {};
  }
  return SelectIPs(*addresses);
}

std::string TokenStep(const std::string& root) {
  // A runtime folder that cannot be made shows as the token file that cannot be read or written.
  (void)tool::CheckDir(tool::JoinPath(root, "runtime"));
  const std::string path = tool::JoinPath(root, "runtime/token");
  // A run killed while writing the token (a reset, a power loss) leaves its temporary file behind.
  platform::sys::RemoveAbandonedTemporaryFiles(path);
  std::string token = tool::GetFileContents(path).value_or("");
  // A missing, unreadable or empty file all end up here and get a new token.
  if (token.empty()) {
    token = GetMachineCode();
    // A token that cannot be stored still serves this run; the next start makes a new one.
    (void)tool::PutFileContents(path, token);
  }
  return token;
}

void AddressStep(const std::string& root, const std::string& port) {
  platform::sys::RemoveAbandonedTemporaryFiles(tool::JoinPath(root, "runtime/addr"));
  WriteAddresses(root, port, GetIPs());
}

void WriteAddresses(const std::string& root, const std::string& port, const std::vector<std::string>& ips) {
  const std::string path = tool::JoinPath(root, "runtime/addr");
  // Only a failed check is logged; whether the file exists does not change what follows.
  if (auto exists = tool::FileExists(path); !exists) log::Error("获取地址临时文件出错：{}", exists.error());
  std::vector<std::string> entries;
  for (const auto& ip : ips) entries.push_back(fmt::format("http://{}:{}", ip, port));
  // With no addresses the file is left untouched, so a list from an earlier run stays.
  if (entries.empty()) return;
  if (auto written = tool::PutFileContents(path, fmt::format("{}", fmt::join(entries, ","))); !written) {
    log::Error("写入地址临时文件出错：{}", written.error());
  }
}

}  // namespace brindle::lib
