// The office probe's adapter on Windows: IP_UNICAST_IF.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "app/src/connection/office_route.h"

namespace tavo {

std::expected<void, std::string> bind_to_interface(asio::ip::tcp::socket& socket, unsigned index) {
  // For IPv4 the option takes the interface index in network byte order.
  const DWORD value = htonl(index);
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&value),
                   sizeof(value)) != 0)
    return std::unexpected("IP_UNICAST_IF: erro " + std::to_string(WSAGetLastError()));
  return {};
}

}  // namespace tavo
