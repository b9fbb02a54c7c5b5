// A window and a reply for command tests: the window records the operations asked of it and applies them
// to a simple state at once (or holds them while `hold` is set); the reply records its one answer.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/invocation.h"
#include "platform/window.h"

namespace kivra::test {

class FakeWindow : public platform::NativeWindow {
 public:
  FakeWindow(std::string label, std::optional<std::string> url) : label_(std::move(label)), url_(std::move(url)) {}

  std::string label() const override { return label_; }
  std::optional<std::string> current_url() const override {
    std::lock_guard lock(mutex_);
    return url_;
  }
  void set_url(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }

  void apply(platform::WindowOp op, std::function<void(bool)> done) override {
    ops.push_back(op);
    if (gone || failing_op == op) return deferred.push_back([done] { done(false); });
    switch (op) {
      case platform::WindowOp::maximize: maximized = true; break;
      case platform::WindowOp::unmaximize: maximized = false; break;
      case platform::WindowOp::minimize: minimized = true; break;
      case platform::WindowOp::unminimize: minimized = false; break;
      case platform::WindowOp::focus: focused = true; break;
      case platform::WindowOp::close: gone = true; break;
      default: break;
    }
    deferred.push_back([done] { done(true); });
  }
  std::optional<bool> is_maximized() const override {
    if (gone) return std::nullopt;
    return maximized;
  }
  std::optional<bool> is_focused() const override {
    if (gone) return std::nullopt;
    return focused;
  }
  std::optional<bool> focus_snapshot() const override { return is_focused(); }

  // Completes the operations asked so far (not those they ask for in turn), as one event-loop turn would.
  void run_deferred() {
    auto due = std::move(deferred);
    deferred.clear();
    for (auto& next : due) next();
  }

  std::vector<platform::WindowOp> ops;
  std::vector<std::function<void()>> deferred;
  std::optional<platform::WindowOp> failing_op;
  bool maximized = false;
  bool minimized = false;
  // Atomic: focus_snapshot() reads them from any thread.
  std::atomic<bool> focused{false};
  std::atomic<bool> gone{false};

 private:
  const std::string label_;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

// The first answer of one invocation, as text: the JSON of a resolved value, {"code":...} of a command
// error prefixed with "error:", or "text:" and the host's plain refusal.
class RecordingReply : public platform::Reply {
 public:
  void resolve(boost::json::value value) override { set("ok:" + boost::json::serialize(value)); }
  void reject(Code code) override { set("error:" + std::string(code_text(code))); }
  void reject_text(std::string text) override { set("text:" + text); }

  // Waits (bounded) for the answer; "none" when nothing arrived.
  std::string wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return answer_.has_value(); });
    return answer_.value_or("none");
  }
  std::optional<std::string> peek() {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (!answer_) answer_ = std::move(text);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> answer_;
  int count_ = 0;
};

}  // namespace kivra::test
