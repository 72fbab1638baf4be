// Address changes on Windows: NotifyUnicastIpAddressChange for IPv4.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <utility>

#include <asio/post.hpp>

#include "app/src/connection/address_changes.h"

namespace tavo {
namespace {

class WindowsAddressChanges final : public AddressChanges {
 public:
  WindowsAddressChanges(asio::any_io_executor executor, std::function<void()> changed)
      : executor_(std::move(executor)), changed_(std::move(changed)) {}
  ~WindowsAddressChanges() override {
    // Returns once no callback runs any more.
    if (handle_ != nullptr) CancelMibChangeNotify2(handle_);
  }
  WindowsAddressChanges(const WindowsAddressChanges&) = delete;
  WindowsAddressChanges& operator=(const WindowsAddressChanges&) = delete;

  bool start() {
    return NotifyUnicastIpAddressChange(AF_INET, &WindowsAddressChanges::on_change, this, FALSE, &handle_) ==
           NO_ERROR;
  }

 private:
  // Called on a system thread: the change is handed to the run time.
  static void CALLBACK on_change(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WindowsAddressChanges*>(context);
    asio::post(self->executor_, self->changed_);
  }

  asio::any_io_executor executor_;
  std::function<void()> changed_;
  HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<AddressChanges> watch_address_changes(const asio::any_io_executor& executor,
                                                      std::function<void()> changed) {
  auto watch = std::make_unique<WindowsAddressChanges>(executor, std::move(changed));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace tavo
