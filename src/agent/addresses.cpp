#include "agent/addresses.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/runtime_dir.h"
#include "agent/standard_output.h"
#include "platform/log/logger.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/temporary_file.h"

namespace brindle::agent {
namespace {

namespace log = platform::log;

std::string Dotted(const std::uint8_t* ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace

std::vector<std::string> SelectIPs(const std::vector<platform::sys::InterfaceAddress>& addresses) {
  // An IPv4-mapped IPv6 address is these twelve bytes followed by the four IPv4 bytes, so skipping
  // 12 of its 16 bytes leaves a plain IPv4 address.
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<std::string> ips;
  for (const auto& address : addresses) {
    if (address.prefix_length < 0) continue;
    const std::uint8_t* ip = nullptr;
    if (address.bytes.size() == 4) {
      ip = address.bytes.data();
    } else if (address.bytes.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, address.bytes.begin())) {
      ip = address.bytes.data() + 12;
    } else {
      continue;
    }
    // Both forms have been reduced to four bytes by now, so this one test drops the whole 127
    // block for mapped addresses too.
    if (ip[0] == 127) continue;
    ips.push_back(Dotted(ip));
  }
  return ips;
}

std::expected<std::vector<std::string>, platform::Error> ListIPs() {
  auto addresses = platform::sys::InterfaceAddresses();
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  return SelectIPs(*addresses);
}

std::vector<std::string> GetIPs() {
  auto ips = ListIPs();
  if (!ips) {
    PrintNotice(fmt::format("fail to get net interface addrs: {}", ips.error()));
    return {};
  }
  return std::move(*ips);
}

void AddressStep(const std::string& root, const std::string& port) {
  platform::sys::RemoveAbandonedTemporaryFiles(JoinPath(root, kAddressFile));
  WriteAddresses(root, port, GetIPs());
}

void WriteAddresses(const std::string& root, const std::string& port, const std::vector<std::string>& ips) {
  const std::string path = JoinPath(root, kAddressFile);
  // The result serves only the log: after a failed check the write below is still attempted.
  if (auto exists = FileExists(path); !exists) log::Error("获取地址临时文件出错：{}", exists.error());
  const std::vector<std::string> entries = AddressEntries(port, ips);
  // An empty list, which is also what GetIPs returns when the listing fails, leaves the file's
  // present text alone.
  if (entries.empty()) return;
  if (auto written = WriteAddressEntries(root, entries); !written) {
    log::Error("写入地址临时文件出错：{}", written.error());
  }
}

std::vector<std::string> AddressEntries(std::string_view port, const std::vector<std::string>& ips) {
  std::vector<std::string> entries;
  entries.reserve(ips.size());
  for (const auto& ip : ips) entries.push_back(fmt::format("http://{}:{}", ip, port));
  return entries;
}

std::expected<void, platform::Error> WriteAddressEntries(const std::string& root,
                                                         const std::vector<std::string>& entries) {
  return platform::sys::WriteFileAtomically(JoinPath(root, kAddressFile), fmt::format("{}", fmt::join(entries, ",")),
                                            kRuntimeFileMode);
}

}  // namespace brindle::agent
