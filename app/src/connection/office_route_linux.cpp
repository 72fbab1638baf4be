// The office probe's adapter on Linux: SO_BINDTODEVICE, which takes the interface's name.
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/src/connection/office_route.h"

namespace tavo {

// Turns the adapter's index into its current name and ties the open socket to that name; the first
// step that fails ends the call with the system's text for errno.
std::expected<void, std::string> bind_to_interface(asio::ip::tcp::socket& socket, unsigned index) {
  char name[IF_NAMESIZE] = {};
  // The index can go stale if the adapter vanishes after it was listed, so this error can name
  // only the number.
  if (::if_indextoname(index, name) == nullptr)
    return std::unexpected("interface " + std::to_string(index) + ": " +
                           std::system_category().message(errno));
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0)
    return std::unexpected(std::string("SO_BINDTODEVICE ") + name + ": " +
                           std::system_category().message(errno));
  return {};
}

}  // namespace tavo
