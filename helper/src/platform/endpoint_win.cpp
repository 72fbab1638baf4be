// The endpoint on Windows: the named pipe, a fresh instance for every caller, with a security
// descriptor that lets LocalSystem and Administrators do anything and local users read and write,
// and the first-instance flag so that a pipe name another process already owns is never shared.
#include <windows.h>
#include <sddl.h>

#include <optional>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "common/logs.h"
#include "common/win_process.h"
#include "common/win_text.h"
#include "helper/src/endpoint.h"

namespace tavo::helper {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const wchar_t* kPipeSddl = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;BU)";

class PipeConnection final : public Connection {
 public:
  explicit PipeConnection(asio::windows::stream_handle pipe) : pipe_(std::move(pipe)) {}

  std::expected<std::string, std::string> caller_executable() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe_.native_handle(), &pid)) return std::unexpected(last_error_text());
    return process_image_path(pid);
  }

  asio::awaitable<std::pair<asio::error_code, std::size_t>> read_some(std::span<char> buffer) override {
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    // The caller closing its end is the end of its request.
    if (ec == asio::error::broken_pipe) ec = asio::error::eof;
    co_return std::pair{ec, n};
  }

  asio::awaitable<void> write_all(std::string_view bytes) override {
    (void)co_await asio::async_write(pipe_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  }

  void write_all_blocking(std::string_view bytes) override {
    asio::error_code ec;
    asio::write(pipe_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  asio::windows::stream_handle pipe_;
};

class PipeListener final : public Listener {
 public:
  PipeListener(asio::any_io_executor executor, std::string endpoint)
      : executor_(std::move(executor)), name_(widen(endpoint)) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor_, nullptr))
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
    HANDLE pipe = CreateNamedPipeW(name_.c_str(), open_mode,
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
    co_return std::make_unique<PipeConnection>(std::move(pipe));
  }

 private:
  // ConnectNamedPipe on the run time's completion port, cancelled (CancelIoEx) when the shutdown wins.
  static asio::awaitable<std::tuple<asio::error_code, std::size_t>> connect(asio::windows::stream_handle& pipe) {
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
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool created_once_ = false;
  std::optional<asio::windows::stream_handle> waiting_;
};

}  // namespace

std::unique_ptr<Listener> make_listener(asio::any_io_executor executor, std::string endpoint) {
  return std::make_unique<PipeListener>(std::move(executor), std::move(endpoint));
}

// Windows paths do not tell ASCII letters' case apart.
bool caller_matches(std::string_view actual, std::string_view expected) {
  return equal_ascii_nocase(actual, expected);
}

}  // namespace tavo::helper
