// The helper's pipe server on Windows, served in this process: the pipe's security descriptor,
// the caller check by image path and the development switch. (Wine does not enforce the
// first-instance flag, so a second server taking the pipe name cannot be shown here.)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "common/text.h"
#include "helper/src/endpoint.h"
#include "helper/src/server.h"
#include "tests/windows/pipe_server.h"
#include "tests/windows/win_support.h"

namespace tavo::helper {
namespace {

using namespace std::chrono_literals;
using wintest::ScopedEnv;

// The buffer starts zeroed, so if the module name cannot be read the result is an empty string.
std::string own_image() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(self);
}

// serve() on its own run time, stopped by the shutdown signal at the end of the scope.
class ServeInProcess {
 public:
  // The serve coroutine is only queued here and first runs once the thread enters io_.run(), so
  // the thread is started last, when the options are complete. The handler answers "pong" to
  // whatever request it gets, so a reply tells a test only that the caller was let in. With
  // asio::detached an exception out of serve() is dropped and would show only as a client that
  // gets no answer.
  ServeInProcess(std::string pipe, std::string expected_caller) {
    ServeOptions options;
    options.endpoint = std::move(pipe);
    options.expected_caller = std::move(expected_caller);
    options.handler = [](const Request&) { return Response::success("pong"); };
    options.pool = pool_.get_executor();
    options.create_retry = 200ms;
    asio::co_spawn(io_, serve(shutdown_, std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The signal has to come first: io_.run() returns only when serve() has ended, so joining before
  // raising it would wait forever. The pool is joined last, when the io thread can no longer hand
  // it work.
  ~ServeInProcess() {
    shutdown_.raise();
    thread_.join();
    pool_.join();
  }
  // The running thread captures this and serve() was started with members of this object, so it
  // must stay where it was built.
  ServeInProcess(const ServeInProcess&) = delete;
  ServeInProcess& operator=(const ServeInProcess&) = delete;
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::thread_pool pool_{2};
  rt::ShutdownSignal shutdown_;
  std::thread thread_;
};

class HelperServerWin : public ::testing::Test {
 protected:
  wintest::TempDir data;
  // Initialised from data, which therefore has to be declared above it.
  ScopedEnv program_data{"ProgramData", data.path().wstring()};
  ScopedEnv dev{"TAVO_DEV", std::nullopt};
  std::string pipe = wintest::unique_pipe_name();

  // A log that does not exist yet reads as an empty string. Binary mode keeps the bytes as
  // written, so a size taken from one reading is a valid offset into a later one.
  std::string helper_log_text() {
    std::ifstream in(data.path() / L"Varnel" / L"Tavo" / L"logs" / L"helper.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(HelperServerWin, Pipe_CarriesTheSecurityDescriptor) {
  ServeInProcess server(pipe, own_image());
  // READ_CONTROL is the right that reading the DACL from this handle requires.
  HANDLE h = wintest::open_pipe(widen(pipe), READ_CONTROL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL actual = nullptr;
  PSECURITY_DESCRIPTOR actual_sd = nullptr;
  // The DACL pointer points into the returned descriptor, so only actual_sd is freed, and not
  // before the last ACE is compared. The descriptor is a copy, which is why the handle can be
  // closed at once.
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &actual,
                            nullptr, &actual_sd),
            ERROR_SUCCESS);
  CloseHandle(h);
  PSECURITY_DESCRIPTOR expected_sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)", SDDL_REVISION_1, &expected_sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL expected = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(expected_sd, &present, &expected, &defaulted));
  ASSERT_NE(actual, nullptr);
  // The system may store generic rights mapped to the pipe's specific ones: compare mapped masks.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  // The loop walks both lists by one index, so the order of the entries counts too, and a
  // different length must stop the test here.
  ASSERT_EQ(actual->AceCount, expected->AceCount);
  for (WORD i = 0; i < expected->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* a = nullptr;
    ACCESS_ALLOWED_ACE* e = nullptr;
    ASSERT_TRUE(GetAce(actual, i, reinterpret_cast<void**>(&a)));
    ASSERT_TRUE(GetAce(expected, i, reinterpret_cast<void**>(&e)));
    EXPECT_EQ(a->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "ACE " << i;
    EXPECT_TRUE(EqualSid(&a->SidStart, &e->SidStart)) << "ACE " << i;
    // Mapping leaves specific rights as they are, so either stored form compares equal: GRGW
    // becomes 0x12019f and GA becomes 0x1f01ff.
    DWORD am = a->Mask, em = e->Mask;
    MapGenericMask(&am, &mapping);
    MapGenericMask(&em, &mapping);
    EXPECT_EQ(am, em) << "ACE " << i;
  }
  LocalFree(actual_sd);
  LocalFree(expected_sd);
}

TEST_F(HelperServerWin, CallerCheck_ImagePathWithAsciiCaseOnly_AndTheDevSwitch) {
  const std::string upper = text::ascii_lower(own_image());  // same path, other ASCII case
  const std::string other = narrow((wintest::own_dir() / L"tavo_standin.exe").wstring());
  const std::string kRefused = "] chamador recusado (não é o programa instalado): ";
  // The reasons ending in ": " are prefixes, with further text allowed after them.
  // "VarnelTavo.exe" appears twice to show the switch alone making the difference: refused without
  // it, served with exactly "1".
  const struct {
    const char* name;
    std::string expected_caller;
    std::optional<std::wstring> dev;
    bool served;
    std::string reason;  // logged when refused
  } cases[] = {
      {"the client, other letter case", upper, std::nullopt, true, ""},
      {"another program", other, std::nullopt, false, "executável diferente do cliente instalado\n"},
      {"no client there", own_image() + "x", std::nullopt, false,
       "cliente inacessível: " + own_image() + "x: "},
      {"bare file name", "VarnelTavo.exe", std::nullopt, false, "pasta do cliente inacessível: "},
      {"TAVO_DEV=1", "VarnelTavo.exe", L"1", true, ""},
      {"TAVO_DEV=true", other, L"true", false, "executável diferente do cliente instalado\n"},
      {"TAVO_DEV=01", other, L"01", false, "executável diferente do cliente instalado\n"},
  };
  for (const auto& c : cases) {
    // Set before the server starts and, being declared first, still in force until the server has
    // stopped.
    ScopedEnv dev_value("TAVO_DEV", c.dev);
    const auto name = wintest::unique_pipe_name();
    ServeInProcess server(name, c.expected_caller);
    // The cases share one log and several expect the same refusal text, so the search below starts
    // at this offset; otherwise the line from "another program" would also satisfy
    // "TAVO_DEV=true".
    const auto before = helper_log_text().size();
    const auto reply = wintest::talk(widen(name), "{\"cmd\":\"ping\"}\n");
    if (c.served) {
      EXPECT_EQ(reply, "{\"ok\":true,\"message\":\"pong\",\"data\":null}\n") << c.name;
    } else {
      EXPECT_EQ(reply, "") << c.name;
      // The log is read once, without waiting, so this relies on the refusal being written before
      // the client sees the pipe close.
      EXPECT_NE(helper_log_text().find(kRefused + c.reason, before), std::string::npos)
          << c.name << ": " << helper_log_text().substr(before);
    }
  }
}

}  // namespace
}  // namespace tavo::helper
