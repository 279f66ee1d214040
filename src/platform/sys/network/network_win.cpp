#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers first.
#include <iphlpapi.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "platform/sys/errors/windows_error.h"
#include "platform/sys/network/network.h"
#include "platform/text/ascii.h"

namespace brindle::platform::sys {
namespace {

// The adapters with their unicast addresses, in the order the system lists them.
std::expected<std::unique_ptr<std::uint8_t[]>, Error> ListAdapters() {
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto buffer = std::make_unique<std::uint8_t[]>(size);
    const ULONG result =
        GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (result == ERROR_SUCCESS) return buffer;
    if (result == ERROR_NO_DATA) return std::unique_ptr<std::uint8_t[]>();
    if (result != ERROR_BUFFER_OVERFLOW) return std::unexpected(WindowsError(result, "GetAdaptersAddresses 失败"));
  }
  return std::unexpected(WindowsError(ERROR_BUFFER_OVERFLOW, "GetAdaptersAddresses 失败"));
}

const IP_ADAPTER_ADDRESSES* First(const std::unique_ptr<std::uint8_t[]>& buffer) {
  return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
}

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, Error> HardwareAddresses() {
  auto adapters = ListAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<std::vector<std::uint8_t>> addresses;
  for (const auto* adapter = First(*adapters); adapter != nullptr; adapter = adapter->Next) {
    std::vector<std::uint8_t> hardware(adapter->PhysicalAddress,
                                       adapter->PhysicalAddress + adapter->PhysicalAddressLength);
    addresses.push_back(std::move(hardware));
  }
  return addresses;
}

std::expected<std::vector<InterfaceAddress>, Error> InterfaceAddresses() {
  auto adapters = ListAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<InterfaceAddress> addresses;
  for (const auto* adapter = First(*adapters); adapter != nullptr; adapter = adapter->Next) {
    for (const auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* socket_address = unicast->Address.lpSockaddr;
      InterfaceAddress address;
      if (socket_address->sa_family == AF_INET) {
        const auto* ip =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(socket_address)->sin_addr);
        address.bytes.assign(ip, ip + 4);
      } else if (socket_address->sa_family == AF_INET6) {
        const auto* ip =
            reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(socket_address)->sin6_addr);
        address.bytes.assign(ip, ip + 16);
      } else {
        continue;
      }
      address.prefix_length = unicast->OnLinkPrefixLength;
      addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

std::vector<std::string> MachineHostNames() {
  std::vector<std::string> found;
  for (const COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    wchar_t name[256];
    DWORD size = static_cast<DWORD>(std::size(name));
    if (!GetComputerNameExW(format, name, &size) || size == 0) continue;
    std::string lower = text::ToLowerAscii(Utf8FromWide(std::wstring_view(name, size)));
    if (std::ranges::find(found, lower) == found.end()) found.push_back(std::move(lower));
  }
  return found;
}

bool ListenersReuseAddress() { return false; }

}  // namespace brindle::platform::sys
