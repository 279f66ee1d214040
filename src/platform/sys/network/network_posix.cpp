#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "platform/sys/network/network.h"
#include "platform/text/ascii.h"

namespace brindle::platform::sys {
namespace {

using InterfaceList = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

std::expected<InterfaceList, Error> ListInterfaces(std::string_view what) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const std::error_code error(errno, std::generic_category());
    return std::unexpected(Error{std::string(what) + " 失败：" + ErrorCodeText(error)});
  }
  return InterfaceList(list, &freeifaddrs);
}

int PrefixLength(const sockaddr* netmask) {
  if (netmask == nullptr) return -1;
  const std::uint8_t* mask = nullptr;
  std::size_t size = 0;
  if (netmask->sa_family == AF_INET) {
    mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr);
    size = 4;
  } else if (netmask->sa_family == AF_INET6) {
    mask = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::popcount(mask[i]);
  return bits;
}

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, Error> HardwareAddresses() {
  auto list = ListInterfaces("getifaddrs");
  if (!list) return std::unexpected(list.error());
  std::vector<std::vector<std::uint8_t>> addresses;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    std::vector<std::uint8_t> hardware(link->sll_addr, link->sll_addr + length);
    addresses.push_back(std::move(hardware));
  }
  return addresses;
}

std::expected<std::vector<InterfaceAddress>, Error> InterfaceAddresses() {
  auto list = ListInterfaces("getifaddrs");
  if (!list) return std::unexpected(list.error());
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list->get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* ip =
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
      address.bytes.assign(ip, ip + 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* ip =
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
      address.bytes.assign(ip, ip + 16);
    } else {
      continue;
    }
    address.prefix_length = PrefixLength(entry->ifa_netmask);
    addresses.push_back(std::move(address));
  }
  return addresses;
}

std::vector<std::string> MachineHostNames() {
  utsname names{};
  if (uname(&names) != 0) return {};
  const std::string host = text::ToLowerAscii(names.nodename);
  const std::string domain = text::ToLowerAscii(names.domainname);
  std::vector<std::string> found;
  if (host.empty()) return found;
  found.push_back(host);
  // The node name is the short name or, on some systems, the full one; the kernel's domain name is
  // "(none)" unless set.
  if (const auto dot = host.find('.'); dot != std::string::npos) {
    found.push_back(host.substr(0, dot));
  } else if (!domain.empty() && domain != "(none)") {
    found.push_back(host + "." + domain);
  }
  return found;
}

bool ListenersReuseAddress() { return true; }

}  // namespace brindle::platform::sys
