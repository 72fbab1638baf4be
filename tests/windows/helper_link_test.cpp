// The client's pipe link: the exchange, busy pipes, and the check that the pipe's server is the
// helper service before anything is sent. (Wine grants impersonation whatever level the client
// asks for, so the identification-only open cannot be observed here.)
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"
#include "app/src/helper_link/helper_client_win.h"
#include "tests/windows/pipe_server.h"
#include "tests/windows/win_support.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

std::expected<Response, std::string> call_now(HelperLink& link, Request request) {
  asio::io_context io;
  std::optional<std::expected<Response, std::string>> result;
  asio::co_spawn(io, link.call(std::move(request)),
                 [&](std::exception_ptr e, std::expected<Response, std::string> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  io.run();
  return std::move(*result);
}

std::filesystem::path own_image() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

// A link that accepts this test process as the server, as the service check would the helper.
std::unique_ptr<HelperLink> link_to_self(const std::string& pipe) {
  return make_pipe_link_for_test(pipe, 10s, PipeServerRule{own_image(), false});
}

TEST(HelperLinkWin, Exchange_RequestLineOutReplyIn) {
  const auto pipe = wintest::unique_pipe_name();
  wintest::OnePipeServer server(pipe,
                                std::string(R"({"ok":true,"message":"pong","data":null,"extra":1})") + "\n");
  const auto r = call_now(*link_to_self(pipe), Request::ping());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->message, "pong");
  EXPECT_EQ(server.received(), "{\"cmd\":\"ping\"}\n");
}

TEST(HelperLinkWin, ServerClosesWithoutReply_IsAnError) {
  const auto pipe = wintest::unique_pipe_name();
  wintest::OnePipeServer server(pipe, std::string());
  const auto r = call_now(*link_to_self(pipe), Request::ping());
  EXPECT_FALSE(r);
}

TEST(HelperLinkWin, NoPipe_FailsAtOnceAsUnavailable) {
  const auto r = call_now(*make_helper_link(wintest::unique_pipe_name()), Request::ping());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("serviço auxiliar indisponível (")) << r.error();
  EXPECT_NE(r.error().find("os error 2)"), std::string::npos) << r.error();
}

TEST(HelperLinkWin, AllInstancesBusy_GivesUpAfterTenRetries) {
  const auto pipe = wintest::unique_pipe_name();
  wintest::OnePipeServer server(pipe, std::string("{}\n"), 1);
  // The one instance is taken by another client for the whole call.
  HANDLE holder = wintest::open_pipe(widen(pipe));
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto started = std::chrono::steady_clock::now();
  const auto r = call_now(*link_to_self(pipe), Request::ping());
  const auto took = std::chrono::steady_clock::now() - started;
  DWORD written = 0;
  WriteFile(holder, "\n", 1, &written, nullptr);
  CloseHandle(holder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error 231)"), std::string::npos) << r.error();
  EXPECT_GE(took, 1000ms);  // ten pauses of 100 ms, not a first-try failure
}

// While the helper is stopped any user can create its pipe name: a request must never reach such
// a server, whose image is not the helper or which is not the service.
TEST(HelperLinkWin, ServerNotTheService_RefusedBeforeSending) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<HelperLink>(const std::string&)> link;
  } cases[] = {
      {"the real rule", [](const std::string& p) { return make_helper_link_for_test(p, 10s); }},
      {"another image",
       [](const std::string& p) {
         return make_pipe_link_for_test(
             p, 10s, PipeServerRule{own_image().parent_path() / L"VarnelTavoHelper.exe", false});
       }},
      {"right image, not the service",
       [](const std::string& p) {
         return make_pipe_link_for_test(p, 10s, PipeServerRule{own_image(), true});
       }},
  };
  for (const auto& c : cases) {
    const auto pipe = wintest::unique_pipe_name();
    wintest::OnePipeServer server(pipe, std::nullopt);
    const auto r = call_now(*c.link(pipe), Request::tunnel_up("[Interface]\nPrivateKey = segredo\n"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("serviço auxiliar indisponível (")) << c.name << ": " << r.error();
    EXPECT_EQ(server.received(), "") << c.name;
  }
}

}  // namespace
}  // namespace tavo
