// Test support: a helper link that records the requests and answers with a chosen reply. Used where
// a test must show that the helper is not contacted, or must control the helper's answer.
#pragma once

#include <mutex>
#include <vector>

#include "app/src/helper_link/helper_client.h"

namespace tavo::test {

class RecordingHelperLink final : public HelperLink {
 public:
  explicit RecordingHelperLink(std::expected<Response, std::string> reply = Response::success("ok"))
      : reply_(std::move(reply)) {}

  asio::awaitable<std::expected<Response, std::string>> call(Request request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    co_return reply_;
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<Response, std::string> reply_;
  std::vector<Request> requests_;
};

}  // namespace tavo::test
