// The two yes-or-no questions on top of call, and the deadline of each kind of request.
#include "app/src/helper_link/helper_client.h"

#include <algorithm>

namespace tavo {

std::chrono::milliseconds helper_call_deadline(RequestKind kind, std::chrono::milliseconds operations,
                                               std::chrono::milliseconds questions) {
  const bool question = kind == RequestKind::Ping || kind == RequestKind::TunnelStatus;
  return question ? std::min(operations, questions) : operations;
}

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
