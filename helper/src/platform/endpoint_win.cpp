// The endpoint on Windows: the named pipe, a fresh instance for every caller, with a security
// descriptor that lets LocalSystem and Administrators do anything and local users read and write,
// and the first-instance flag so that a pipe name another process already owns is never shared.
// The caller check first checks that the installed client may be trusted (who may change it and its
// folder), then compares the client process's image path with the installed client's path, letters
// compared as Windows does; the bytes on a pipe instance can only come from its client.
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "common/runtime/as_tuple.h"
#include "common/win_process.h"
#include "common/win_text.h"
#include "helper/src/endpoint.h"
#include "helper/src/helper_log.h"
#include "helper/src/platform/security_win.h"

namespace tavo::helper {
namespace {

using rt::kTuple;
constexpr const wchar_t* kPipeSddl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)";

// The string form of the SID of the user a process runs as; empty when it cannot be read.
std::string process_account(ULONG pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  HANDLE token = nullptr;
  std::string account;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        account = narrow(text);
        LocalFree(text);
      }
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return account;
}

class PipeConnection final : public Connection {
 public:
  PipeConnection(asio::windows::stream_handle pipe, std::shared_ptr<const std::string> expected)
      : pipe_(std::move(pipe)), expected_(std::move(expected)) {}

  std::expected<void, std::string> check_caller() override {
    // Checked for every caller: a client made changeable after the start is not served until mended.
    if (auto client = check_installed_client(*expected_); !client) return std::unexpected(client.error());
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.native_handle(), &pid))
      return std::unexpected("processo do chamador inacessível: " + last_error_text());
    const auto image = process_image_path(pid);
    if (!image) return std::unexpected("executável do processo ilegível: " + image.error());
    if (!equal_ascii_nocase(*image, *expected_))
      return std::unexpected("executável diferente do cliente instalado");
    return {};
  }

  std::string caller_account() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.native_handle(), &pid)) return {};
    return process_account(pid);
  }

  // The writer needs no check of its own: a pipe instance has one client, the one checked.
  asio::awaitable<Chunk> read_some(std::span<char> buffer, bool /*check_writer*/) override {
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    // The caller closing its end is the end of its request.
    if (ec == asio::error::broken_pipe) ec = asio::error::eof;
    co_return Chunk{ec, n, {}};
  }

  // An overlapped pipe tells nothing without starting an operation: the awaited forms serve.
  std::optional<Chunk> read_ready(std::span<char> /*buffer*/, bool /*check_writer*/) override {
    return std::nullopt;
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    (void)co_await asio::async_write(pipe_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  }

  std::size_t write_ready(std::string_view /*bytes*/) override { return 0; }

  void write_all_blocking(std::string_view bytes) override {
    asio::error_code ec;
    asio::write(pipe_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  asio::windows::stream_handle pipe_;
  std::shared_ptr<const std::string> expected_;
};

class PipeListener final : public Listener {
 public:
  PipeListener(asio::any_io_executor executor, std::string endpoint, std::string expected_caller)
      : executor_(std::move(executor)),
        name_(widen(endpoint)),
        expected_(std::make_shared<const std::string>(std::move(expected_caller))) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor_,
                                                              nullptr))
      descriptor_ = nullptr;
  }
  ~PipeListener() override {
    if (descriptor_) LocalFree(descriptor_);
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  std::expected<void, std::string> prepare() override {
    if (waiting_) return {};
    if (!descriptor_) {
      helper_log("não foi possível montar a ACL do canal");
      return std::unexpected(std::string("não foi possível montar a ACL do canal"));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, descriptor_, FALSE};
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // Until one creation succeeds: fails when another process already owns the name.
    if (!created_once_) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE pipe =
        CreateNamedPipeW(name_.c_str(), open_mode,
                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                         PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa);
    if (pipe == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text());
    created_once_ = true;
    waiting_.emplace(executor_, pipe);
    return {};
  }

  asio::awaitable<std::expected<std::unique_ptr<Connection>, asio::error_code>> accept() override {
    if (!waiting_) co_return std::unexpected(asio::error::bad_descriptor);
    asio::windows::stream_handle pipe = std::move(*waiting_);
    waiting_.reset();
    auto [ec, n] = co_await connect(pipe);
    (void)n;
    if (ec) co_return std::unexpected(ec);  // the instance is dropped
    co_return std::make_unique<PipeConnection>(std::move(pipe), expected_);
  }

 private:
  // ConnectNamedPipe on the run time's completion port, cancelled (CancelIoEx) when the shutdown wins.
  static asio::awaitable<std::tuple<asio::error_code, std::size_t>> connect(
      asio::windows::stream_handle& pipe) {
    return asio::async_initiate<decltype(kTuple), void(asio::error_code, std::size_t)>(
        [&pipe](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
          HANDLE h = pipe.native_handle();
          OVERLAPPED* overlapped = op.get();
          if (slot.is_connected())
            slot.assign([h, overlapped](asio::cancellation_type) { CancelIoEx(h, overlapped); });
          if (ConnectNamedPipe(h, overlapped)) {
            op.release();
            return;
          }
          const DWORD error = GetLastError();
          if (error == ERROR_IO_PENDING) {
            op.release();
          } else if (error == ERROR_PIPE_CONNECTED) {
            op.complete(asio::error_code(), 0);  // the client came between create and connect
          } else {
            op.complete(asio::error_code(static_cast<int>(error), asio::error::get_system_category()), 0);
          }
        },
        kTuple);
  }

  asio::any_io_executor executor_;
  std::wstring name_;
  std::shared_ptr<const std::string> expected_;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool created_once_ = false;
  std::optional<asio::windows::stream_handle> waiting_;
};

}  // namespace

std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint,
                                        std::string expected_caller) {
  return std::make_unique<PipeListener>(std::move(executor), std::move(endpoint), std::move(expected_caller));
}

// The installed client and its folder, each opened without following a link: a plain file and a
// folder, owned by the system, the administrators or TrustedInstaller (or the helper's own account),
// and no one else allowed to change them. Whoever could replace VarnelTavo.exe, or put a DLL beside
// it, would have the service serve their own code.
std::expected<void, std::string> check_installed_client(const std::string& path) {
  const std::filesystem::path file(widen(path));
  for (const bool folder : {true, false}) {
    const auto target = folder ? file.parent_path() : file;
    const std::string what = folder ? "pasta do cliente" : "cliente";
    const std::string shown = narrow(target.wstring());
    HANDLE h = CreateFileW(target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return std::unexpected(what + " inacessível: " + shown + ": " + last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(h, &info) != FALSE;
    const DWORD kind = info.dwFileAttributes &
                       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
    auto why = winsec::judge_handle(h, winsec::CHANGE_RIGHTS);
    CloseHandle(h);
    if (!read || kind != (folder ? FILE_ATTRIBUTE_DIRECTORY : 0))
      return std::unexpected(what + (folder ? " não é uma pasta: " : " não é um arquivo comum: ") + shown);
    if (!why) return std::unexpected(what + " ilegível: " + shown + ": " + why.error());
    if (*why) return std::unexpected(winsec::refusal(**why, what, shown));
  }
  return {};
}

}  // namespace tavo::helper
