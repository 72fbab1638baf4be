// The office probe's adapter: found among the adapters' addresses, then tied by the platform.
#include "app/src/connection/office_route.h"

#include <algorithm>

namespace tavo {

std::expected<void, std::string> bind_to_adapter_holding(asio::ip::tcp::socket& socket, const Ipv4& address) {
  const auto adapters = adapter_ipv4_addresses();
  if (!adapters) return std::unexpected("lista de adaptadores: " + adapters.error());
  const auto holder = std::ranges::find(*adapters, address, &AdapterAddress::address);
  if (holder == adapters->end())
    return std::unexpected("nenhum adaptador com o endereço " + address.to_string());
  return bind_to_interface(socket, holder->interface_index);
}

}  // namespace tavo
