// Test support: a shell that records what the update commands send it (progress events, scripts
// for the main window, restarts). Safe to call from any thread.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/src/core/shell_port.h"
#include "common/json.h"

namespace tavo::test {

class UpdateShell final : public ShellPort {
 public:
  asio::awaitable<std::optional<std::string>> main_window_url() override { co_return std::nullopt; }
  asio::awaitable<bool> navigate_main_window(std::string) override { co_return false; }
  void set_tray_tooltip(std::string) override {}
  void emit(std::string event, json::Value payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event), std::move(payload));
  }
  asio::awaitable<std::expected<void, std::string>> clear_browsing_data() override {
    co_return std::expected<void, std::string>{};
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  void post_to_main_window(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }

  [[nodiscard]] std::vector<std::pair<std::string, json::Value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  [[nodiscard]] int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  // "stage percent" per progress event.
  [[nodiscard]] std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : events())
      out.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["percent"].get<int>()));
    return out;
  }
  // "stage percent message" per progress event; every event must be an update event.
  [[nodiscard]] std::vector<std::string> progress_with_messages() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : events()) {
      EXPECT_EQ(name, "tavo-update");
      out.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["percent"].get<int>()) + " " +
                    p["message"].get<std::string>());
    }
    return out;
  }
  // The message of each progress event.
  [[nodiscard]] std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& [name, p] : events()) out.push_back(p["message"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  std::vector<std::string> scripts_;
  int restarts_ = 0;
};

}  // namespace tavo::test
