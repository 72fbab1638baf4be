// The connection states' texts, ConnStatus, tooltips, the system address and SharedState's initial values.
#include "app/src/core/state.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/json.h"

namespace tavo {
namespace {

TEST(ConnStatusTest, InitialStatusFollowsThePolicy) {
  Policy p = Policy::defaults();
  p.enable_tunnel = false;
  asio::io_context io;
  SharedState shared(p, io.get_executor());
  const ConnStatus s = shared.status.get();
  EXPECT_EQ(conn_state_text(s.state), "sondando");
  EXPECT_EQ(s.detail, "Verificando a conexão…");
  EXPECT_EQ(s.url, "https://" + p.server_host);
  EXPECT_EQ(s.version, "1.2.5");
  EXPECT_FALSE(s.tunnel_allowed);
  EXPECT_EQ(s.checked_at_ms, 0u);
  EXPECT_FALSE(shared.home_url.get());
  EXPECT_FALSE(shared.last_page_alive.get());
  EXPECT_TRUE(ConnStatus::initial(Policy::defaults()).tunnel_allowed);
}

TEST(ConnStatusTest, JsonMembersInOrder) {
  ConnStatus s = ConnStatus::initial(Policy::defaults());
  s.checked_at_ms = 1700000000123;
  const auto text = json::write_compact(s.to_json());
  EXPECT_EQ(
      text,
      "{\"state\":\"sondando\",\"detail\":\"Verificando a conexão…\",\"url\":\"https://tavo.varnel.lan\","
      "\"enrolled\":false,\"tunnel_allowed\":true,\"helper\":false,\"version\":\"1.2.5\","
      "\"update_required\":false,\"min_version\":\"\",\"device_name\":\"\",\"in_office\":false,"
      "\"checked_at_ms\":1700000000123}");
}

TEST(ConnStatusTest, TextsTooltipsAndConnectedStates) {
  struct Case {
    ConnState state;
    std::string_view text, tooltip;
    bool connected;
  } cases[] = {
      {ConnState::Sondando, "sondando", "Varnel Tavo — verificando", false},
      {ConnState::Direto, "direto", "Varnel Tavo — conectado", true},
      {ConnState::Tunel, "tunel", "Varnel Tavo — conectado pelo túnel", true},
      {ConnState::Nuvem, "nuvem", "Varnel Tavo — conectado pela nuvem", true},
      {ConnState::SemAcesso, "sem-acesso", "Varnel Tavo — sem acesso ao servidor", false},
      {ConnState::Conectando, "conectando", "Varnel Tavo — verificando", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn_state_text(c.state), c.text);
    EXPECT_EQ(tray_tooltip(c.state), c.tooltip) << c.text;
    EXPECT_EQ(is_connected_state(c.state), c.connected) << c.text;
    ConnStatus s;
    s.state = c.state;
    EXPECT_EQ(s.to_json()["state"], c.text);
  }
}

TEST(SystemUrlTest, CloudTrailingSlashesCollapseToOne) {
  Policy p = Policy::defaults();
  p.server_host = "voz.exemplo";
  struct Case {
    std::string cloud;
    ConnState state;
    std::string expected;
  } cases[] = {
      {"https://c.exemplo/tavo///", ConnState::Nuvem, "https://c.exemplo/tavo/"},
      {"https://c.exemplo/tavo", ConnState::Nuvem, "https://c.exemplo/tavo/"},
      {"https://c.exemplo/tavo", ConnState::Direto, "https://voz.exemplo"},
      {"https://c.exemplo/tavo", ConnState::SemAcesso, "https://voz.exemplo"},
      {"///", ConnState::Nuvem, "/"},
  };
  for (const auto& c : cases) {
    p.cloud_url = c.cloud;
    EXPECT_EQ(system_url(p, c.state), c.expected) << c.cloud << " " << conn_state_text(c.state);
  }
}

}  // namespace
}  // namespace tavo
