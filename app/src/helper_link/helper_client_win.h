// Windows only: the pipe link with another rule for who may serve the pipe, for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/src/helper_link/helper_client.h"

namespace tavo {

// Who must serve the pipe before anything is sent: a process whose image is `image` (compared
// with ASCII letters in either case), and, when `must_be_service`, the running service
// VarnelTavoHelper under LocalSystem. The real link asks for VarnelTavoHelper.exe beside this
// program and the service.
struct PipeServerRule {
  std::filesystem::path image;
  bool must_be_service = true;
};

[[nodiscard]] std::unique_ptr<HelperLink> make_pipe_link_for_test(std::string endpoint,
                                                                  std::chrono::milliseconds deadline,
                                                                  PipeServerRule rule);

}  // namespace tavo
