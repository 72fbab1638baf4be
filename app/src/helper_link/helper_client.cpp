// The two yes-or-no questions on top of call.
#include "app/src/helper_link/helper_client.h"

namespace tavo {

asio::awaitable<bool> helper_available(HelperLink& link) {
  const auto r = co_await link.call(Request::ping());
  co_return r && r->ok;
}

asio::awaitable<bool> tunnel_running(HelperLink& link) {
  const auto r = co_await link.call(Request::tunnel_status());
  if (!r || !r->data || !r->data->is_object()) co_return false;
  const auto it = r->data->find("running");
  co_return it != r->data->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavo
