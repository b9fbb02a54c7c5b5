// Test doubles for the realtime side that need nothing but the program's own code: a main thread of
// their own, a channel port that records the page's frames, and a notifier that records what it showed
// and clicks on request.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/main_thread.h"
#include "platform/notifier.h"

namespace kivra::test {

using namespace std::chrono_literals;

constexpr const char* kLocalPage = "kivra://kivra.localhost/index.html";

// Waits (bounded) until `ready()` holds, re-checking whenever `changed` is notified under `mutex`.
template <typename Pred>
bool wait_on(std::mutex& mutex, std::condition_variable& changed, Pred ready, std::chrono::milliseconds limit = 20s) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, ready);
}

// A main thread of its own: runs posted jobs in order; after each job it runs `after_each` (used to
// complete a FakeWindow's operations as an event loop turn would).
class ThreadMainThread final : public platform::MainThread {
 public:
  ThreadMainThread() : thread_([this] { loop(); }) {}
  ~ThreadMainThread() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    changed_.notify_all();
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `fn` on the main thread and waits for it.
  template <typename F>
  auto call(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> done;
    auto future = done.get_future();
    post([&] {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return future.get();
  }

  void set_after_each(std::function<void()> after) {
    post([this, after = std::move(after)]() mutable { after_each_ = std::move(after); });
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      if (after_each_) after_each_();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::function<void()> after_each_;        // main thread only
  std::thread thread_;
};

// The page's end of one event channel: every frame, parsed. Reports `waiting` as the bytes still waiting
// for the page (none unless a test sets it).
class RecordingPort final : public platform::ChannelPort {
 public:
  [[nodiscard]] std::size_t waiting_bytes() const override { return waiting.load(); }
  std::atomic<std::size_t> waiting{0};

  void deliver(std::string frame) override {
    auto value = boost::json::parse(frame);
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(value));
    changed_.notify_all();
  }

  [[nodiscard]] std::vector<boost::json::value> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The messages (frames other than the closing one), in index order.
  [[nodiscard]] std::vector<boost::json::object> messages() const {
    std::vector<boost::json::object> out;
    for (const auto& frame : frames()) {
      if (const auto* message = frame.as_object().if_contains("message")) out.push_back(message->as_object());
    }
    return out;
  }
  // A short form of each message: "reconcile 3", "event 3/1", "status connected", "open 4 c/m/5".
  [[nodiscard]] std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& message : messages()) out.push_back(summarize(message));
    return out;
  }
  static std::string summarize(const boost::json::object& message) {
    const std::string kind(message.at("kind").as_string());
    if (kind == "status") return "status " + std::string(message.at("state").as_string());
    if (kind == "reconcile") return "reconcile " + std::to_string(message.at("epoch").to_number<std::uint64_t>());
    if (kind == "event") {
      return "event " + std::to_string(message.at("epoch").to_number<std::uint64_t>()) + "/" +
             std::to_string(message.at("order").to_number<std::uint64_t>());
    }
    return "open " + std::to_string(message.at("epoch").to_number<std::uint64_t>()) + " " +
           std::string(message.at("chat_id").as_string()) + "/" + std::string(message.at("message_id").as_string()) +
           "/" + std::to_string(message.at("around_sequence").to_number<std::int64_t>());
  }
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mutex_);
    return !frames_.empty() && frames_.back().as_object().contains("end");
  }

  // Waits until some message satisfies `match`; its position in messages(), or nothing on timeout.
  std::optional<std::size_t> wait_for(const std::function<bool(const boost::json::object&)>& match,
                                      std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
    std::optional<std::size_t> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      std::size_t position = 0;
      for (const auto& frame : frames_) {
        const auto* message = frame.as_object().if_contains("message");
        if (message == nullptr) continue;
        if (position >= from && match(message->as_object())) {
          found = position;
          return true;
        }
        ++position;
      }
      return false;
    });
    return found;
  }
  std::optional<std::size_t> wait_for_summary(const std::string& text, std::chrono::milliseconds limit = 20s,
                                              std::size_t from = 0) {
    return wait_for([&](const boost::json::object& message) { return summarize(message) == text; }, limit, from);
  }
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& frame : frames_) n += frame.as_object().contains("message") ? 1 : 0;
      return n >= count;
    });
  }
  bool wait_for_end(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !frames_.empty() && frames_.back().as_object().contains("end"); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::json::value> frames_;  // guarded by mutex_
};

// A notifier that records each notification it shows and clicks on request.
class FakeNotifier final : public platform::Notifier {
 public:
  struct Shown {
    std::int32_t id;
    std::string title;
    std::string body;
  };

  // Answers at once (shown, or not while `failing`), or, while `silent`, never: the answer is kept, as a
  // notification service that does not answer would keep it.
  void show(std::int32_t id, const std::string& title, const std::string& body, ShownCallback shown) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({id, title, body});
      changed_.notify_all();
      if (silent) {
        unanswered_.push_back(std::move(shown));
        return;
      }
    }
    shown(!failing);
  }
  // Shows asked for and never answered.
  [[nodiscard]] std::size_t unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_.size();
  }
  void set_activation_listener(ActivationListener listener) override {
    std::lock_guard lock(mutex_);
    ++listener_registrations;
    listener_ = std::move(listener);
  }

  // Reports an activation as the facility would.
  void activate(std::int32_t id, const std::string& argument) {
    ActivationListener listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener(id, argument);
  }
  [[nodiscard]] std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  bool wait_for_shown(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
  }

  std::atomic<bool> failing{false};
  std::atomic<bool> silent{false};
  std::atomic<int> listener_registrations{0};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;  // guarded by mutex_
  std::vector<ShownCallback> unanswered_;  // guarded by mutex_
  ActivationListener listener_;  // guarded by mutex_
};

// A realtime event frame of a given type for chat `chat`, with extra members.
inline std::string event_text(std::string_view type, std::string_view chat, std::string_view extra = "") {
  std::string text = R"({"type":")" + std::string(type) + R"(","chat_id":")" + std::string(chat) + '"';
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

}  // namespace kivra::test
