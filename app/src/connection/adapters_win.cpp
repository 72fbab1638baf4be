// Adapter addresses on Windows: GetAdaptersAddresses, every unicast IPv4 address with its DAD state.
// winsock2.h must come before iphlpapi.h, which needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "app/src/connection/adapters.h"
#include "common/win_text.h"

namespace tavo {

std::expected<std::vector<AdapterAddress>, std::string> adapter_ipv4_addresses() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the call: retry a few times with the new size.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<AdapterAddress>{};
  if (rc != NO_ERROR) return std::unexpected(error_text(rc));

  std::vector<AdapterAddress> out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof(in));
      Ipv4::bytes_type bytes{};
      std::memcpy(bytes.data(), &in.sin_addr, 4);
      out.push_back({Ipv4(bytes), unicast->DadState == IpDadStatePreferred, adapter->IfIndex});
    }
  }
  return out;
}

}  // namespace tavo
