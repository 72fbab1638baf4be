// The client's real pipe link as a program: the helper tests copy it beside the helper as
// VarnelTavo.exe (the installed client) or under another name (a caller that is not the client).
// Usage: probe <cmd> [config file]. Prints "ok" or "fail", a tab and the message, a tab and the data
// as JSON; or "error", a tab and the link's error text. Exit code 0 either way. Without a command it
// stays running until it is ended, as the client that the installer starts and stops.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/src/helper_link/helper_client.h"

int main(int argc, char** argv) {
  using namespace tavo;
  if (argc < 2) {
    Sleep(INFINITE);
    return 0;
  }
  const std::string cmd = argv[1];
  Request request = Request::ping();
  if (cmd == "install_ca") request = Request::install_ca();
  if (cmd == "ca_installed") request = Request::ca_installed();
  if (cmd == "tunnel_down") request = Request::tunnel_down();
  if (cmd == "tunnel_status") request = Request::tunnel_status();
  if (cmd == "tunnel_up" && argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    request = Request::tunnel_up(text.str());
  }
  asio::io_context io;
  std::string line;
  auto link = make_helper_link();
  asio::co_spawn(io, link->call(std::move(request)),
                 [&](std::exception_ptr, std::expected<Response, std::string> r) {
                   if (!r) {
                     line = "error\t" + r.error();
                   } else {
                     line = std::string(r->ok ? "ok" : "fail") + "\t" + r->message + "\t" +
                            (r->data ? r->data->dump() : "null");
                   }
                 });
  io.run();
  std::fputs((line + "\n").c_str(), stdout);
  return 0;
}
