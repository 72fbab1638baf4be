// The office probe's adapter on Windows: the interface that holds the address, by IP_UNICAST_IF.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "app/src/connection/office_route.h"

namespace tavo {

std::expected<void, std::string> bind_to_adapter_holding(asio::ip::tcp::socket& socket, const Ipv4& address) {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc != NO_ERROR) return std::unexpected("lista de adaptadores: erro " + std::to_string(rc));
  const auto wanted = address.to_bytes();
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      sockaddr_in in{};
      std::memcpy(&in, sa, sizeof(in));
      if (std::memcmp(&in.sin_addr, wanted.data(), wanted.size()) != 0) continue;
      // IP_UNICAST_IF takes the interface index in network byte order for IPv4.
      const DWORD index = htonl(adapter->IfIndex);
      if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                       sizeof(index)) != 0) {
        return std::unexpected("IP_UNICAST_IF: erro " + std::to_string(WSAGetLastError()));
      }
      return {};
    }
  }
  return std::unexpected("nenhum adaptador com o endereço " + address.to_string());
}

}  // namespace tavo
