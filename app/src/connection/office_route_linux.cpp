// The office probe's adapter on Linux: the interface that holds the address, by SO_BINDTODEVICE.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "app/src/connection/office_route.h"

namespace tavo {

std::expected<void, std::string> bind_to_adapter_holding(asio::ip::tcp::socket& socket, const Ipv4& address) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return std::unexpected("lista de interfaces: " + std::system_category().message(errno));
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  const auto wanted = address.to_bytes();
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    sockaddr_in in{};
    std::memcpy(&in, entry->ifa_addr, sizeof(in));
    if (std::memcmp(&in.sin_addr, wanted.data(), wanted.size()) != 0) continue;
    const std::string name = entry->ifa_name;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
      return std::unexpected("SO_BINDTODEVICE " + name + ": " + std::system_category().message(errno));
    }
    return {};
  }
  return std::unexpected("nenhuma interface com o endereço " + address.to_string());
}

}  // namespace tavo
