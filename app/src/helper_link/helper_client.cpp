// The two yes-or-no questions on top of call, and the deadline of each call whatever the endpoint.
#include "app/src/helper_link/helper_client.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/src/helper_link/helper_exchange.h"

namespace tavo {

namespace detail {

asio::awaitable<std::expected<Response, std::string>> EndpointLink::call(Request request) {
  using namespace asio::experimental::awaitable_operators;
  // ping and tunnel_status are asked every cycle and answered at once by a working helper.
  const bool question = request.kind == RequestKind::Ping || request.kind == RequestKind::TunnelStatus;
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              question ? std::min(deadline_, question_deadline_) : deadline_);
  // Whichever ends first; the other is cancelled.
  auto result = co_await (open_and_exchange(request) ||
                          deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return std::unexpected("o serviço auxiliar não respondeu");
  co_return std::get<0>(std::move(result));
}

}  // namespace detail

asio::awaitable<bool> helper_available(HelperLink& link) {
  const auto r = co_await link.call(Request::ping());
  co_return r && r->ok;
}

asio::awaitable<bool> tunnel_running(HelperLink& link) {
  const auto r = co_await link.call(Request::tunnel_status());
  if (!r) co_return false;
  const std::optional<json::Value>& data = r->data;
  if (!data || !data->is_object()) co_return false;
  const auto it = data->find("running");
  co_return it != data->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavo
