// Adapter addresses on Linux: one netlink dump of the IPv4 addresses with their state flags.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "app/src/connection/adapters.h"

namespace tavo {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

// Tentative, duplicate and deprecated addresses are not usable for location; IFA_FLAGS carries the
// full set when the kernel sends it, ifa_flags only the low byte.
bool usable(std::uint32_t flags) {
  return (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) == 0;
}

constexpr std::size_t aligned(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// One RTM_NEWADDR payload: the ifaddrmsg, then its attributes.
void read_address(const char* data, std::size_t length, std::vector<AdapterAddress>& out) {
  if (length < sizeof(ifaddrmsg)) return;
  ifaddrmsg info{};
  std::memcpy(&info, data, sizeof(info));
  if (info.ifa_family != AF_INET) return;
  std::uint32_t flags = info.ifa_flags;
  std::optional<Ipv4> local;
  std::optional<Ipv4> address;
  for (std::size_t at = aligned(sizeof(ifaddrmsg)); at + sizeof(rtattr) <= length;) {
    rtattr attr{};
    std::memcpy(&attr, data + at, sizeof(attr));
    if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > length) break;
    const char* payload = data + at + aligned(sizeof(rtattr));
    const std::size_t size = attr.rta_len - aligned(sizeof(rtattr));
    if ((attr.rta_type == IFA_LOCAL || attr.rta_type == IFA_ADDRESS) && size == 4) {
      Ipv4::bytes_type bytes{};
      std::memcpy(bytes.data(), payload, 4);
      (attr.rta_type == IFA_LOCAL ? local : address) = Ipv4(bytes);
    } else if (attr.rta_type == IFA_FLAGS && size == sizeof(std::uint32_t)) {
      std::memcpy(&flags, payload, sizeof(flags));
    }
    at += aligned(attr.rta_len);
  }
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own address.
  if (auto own = local ? local : address) out.push_back({*own, usable(flags), info.ifa_index});
}

}  // namespace

std::expected<std::vector<AdapterAddress>, std::string> adapter_ipv4_addresses() {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return std::unexpected(os_error("socket netlink"));

  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_INET;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return std::unexpected(os_error("pedido netlink"));
  }

  std::vector<AdapterAddress> out;
  std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("resposta netlink"));
    }
    if (n == 0) return std::unexpected("resposta netlink vazia");
    // Walk the messages by hand: the netlink macros cast in ways the warnings refuse.
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(n);
    while (offset + sizeof(nlmsghdr) <= total) {
      nlmsghdr msg{};
      std::memcpy(&msg, buffer.data() + offset, sizeof(msg));
      if (msg.nlmsg_len < sizeof(nlmsghdr) || offset + msg.nlmsg_len > total) break;
      if (msg.nlmsg_type == NLMSG_DONE) return out;
      if (msg.nlmsg_type == NLMSG_ERROR) return std::unexpected("erro na resposta netlink");
      if (msg.nlmsg_type == RTM_NEWADDR) {
        read_address(buffer.data() + offset + aligned(sizeof(nlmsghdr)),
                     msg.nlmsg_len - aligned(sizeof(nlmsghdr)), out);
      }
      offset += aligned(msg.nlmsg_len);
    }
  }
}

}  // namespace tavo
