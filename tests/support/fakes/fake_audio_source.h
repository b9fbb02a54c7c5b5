// An audio source for tests of the voice capture and the microphone commands. The test chooses the
// device's configuration (or none), makes opening or starting fail, and plays the capture thread itself:
// deliver() and fail_stream() call the stream's callbacks from the test's thread, one at a time, and only
// while a started stream is open. With `feed` set, a started stream also delivers that block every
// `feed_period` from a thread of its own until it is closed. Closing a stream stops its feeder and waits
// for any callback in progress, so no callback runs once the stream is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio_source.h"

namespace kivra::test {

class FakeAudioSource final : public platform::AudioSource {
  struct State {
    std::mutex mutex;  // guards everything below and serialises the callbacks
    std::condition_variable changed;
    std::optional<platform::AudioConfig> config;
    bool fail_open = false;
    bool fail_start = false;
    std::vector<std::byte> feed;
    std::chrono::milliseconds feed_period{10};
    std::function<void()> on_start;  // runs on the capture's worker inside start(), without the lock
    bool close_held = false;         // closing a stream waits while this is set
    std::optional<platform::AudioCallbacks> callbacks;  // the open stream's, once started
    int inputs_opened = 0;
    int streams_opened = 0;
    int streams_started = 0;
    int streams_closed = 0;
  };

 public:
  explicit FakeAudioSource(std::optional<platform::AudioConfig> config = platform::AudioConfig{
                               16000, 1, platform::SampleFormat::i16})
      : state_(std::make_shared<State>()) {
    state_->config = config;
  }

  // ---- what the test controls ----
  void set_config(std::optional<platform::AudioConfig> config) { with_lock([&](State& s) { s.config = config; }); }
  void fail_open(bool fail) { with_lock([&](State& s) { s.fail_open = fail; }); }
  void fail_start(bool fail) { with_lock([&](State& s) { s.fail_start = fail; }); }
  void on_start(std::function<void()> hook) { with_lock([&](State& s) { s.on_start = std::move(hook); }); }
  void feed(std::vector<std::byte> block, std::chrono::milliseconds period) {
    with_lock([&](State& s) {
      s.feed = std::move(block);
      s.feed_period = period;
    });
  }

  // Keeps every stream from closing (its destructor waits, as a slow device would) until the returned
  // hold is released or dropped.
  class CloseHold {
   public:
    explicit CloseHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    CloseHold(CloseHold&&) = default;
    ~CloseHold() { release(); }
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->close_held = false;
      }
      state_->changed.notify_all();
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] CloseHold hold_close() {
    with_lock([](State& s) { s.close_held = true; });
    return CloseHold(state_);
  }

  // Calls the data callback of the started stream with `samples`; false when no started stream is open.
  bool deliver(std::span<const std::byte> samples) {
    std::lock_guard lock(state_->mutex);
    if (!state_->callbacks) return false;
    state_->callbacks->on_data(samples);
    return true;
  }
  // Calls the error callback of the started stream; false when no started stream is open.
  bool fail_stream() {
    std::lock_guard lock(state_->mutex);
    if (!state_->callbacks) return false;
    if (state_->callbacks->on_error) state_->callbacks->on_error();
    return true;
  }
  // Waits until `count` streams have been started.
  bool wait_started(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->streams_started >= count; });
  }
  // Waits until `count` streams have been closed.
  bool wait_closed(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->streams_closed >= count; });
  }
  int inputs_opened() const { return count(&State::inputs_opened); }
  int streams_opened() const { return count(&State::streams_opened); }
  int streams_started() const { return count(&State::streams_started); }
  int streams_closed() const { return count(&State::streams_closed); }

  // ---- the seam ----
  std::unique_ptr<platform::AudioInput> default_input() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->config) return nullptr;
    ++state_->inputs_opened;
    return std::make_unique<Input>(state_, *state_->config);
  }

 private:
  class Stream final : public platform::AudioStream {
   public:
    Stream(std::shared_ptr<State> state, platform::AudioCallbacks callbacks)
        : state_(std::move(state)), callbacks_(std::move(callbacks)) {}
    ~Stream() override {
      {
        std::lock_guard lock(state_->mutex);
        stopping_ = true;
        state_->callbacks.reset();
      }
      stop_.notify_all();
      if (feeder_.joinable()) feeder_.join();
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, [&] { return !state_->close_held; });
      ++state_->streams_closed;
      state_->changed.notify_all();
    }

    bool start() override {
      std::function<void()> hook;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->fail_start) return false;
        state_->callbacks = callbacks_;
        ++state_->streams_started;
        hook = state_->on_start;
        if (!state_->feed.empty()) {
          feeder_ = std::thread([this, block = state_->feed, period = state_->feed_period] {
            std::unique_lock lock(state_->mutex);
            while (!stopping_) {
              if (state_->callbacks) state_->callbacks->on_data(block);
              stop_.wait_for(lock, period, [&] { return stopping_; });
            }
          });
        }
        state_->changed.notify_all();
      }
      if (hook) hook();
      return true;
    }

   private:
    std::shared_ptr<State> state_;
    platform::AudioCallbacks callbacks_;
    std::condition_variable stop_;
    bool stopping_ = false;  // guarded by state_->mutex
    std::thread feeder_;
  };

  class Input final : public platform::AudioInput {
   public:
    Input(std::shared_ptr<State> state, platform::AudioConfig config) : state_(std::move(state)), config_(config) {}
    platform::AudioConfig config() const override { return config_; }
    std::unique_ptr<platform::AudioStream> open_stream(platform::AudioCallbacks callbacks,
                                                       std::chrono::milliseconds) override {
      std::lock_guard lock(state_->mutex);
      if (state_->fail_open) return nullptr;
      ++state_->streams_opened;
      return std::make_unique<Stream>(state_, std::move(callbacks));
    }

   private:
    std::shared_ptr<State> state_;
    platform::AudioConfig config_;
  };

  template <typename F>
  void with_lock(F&& change) {
    std::lock_guard lock(state_->mutex);
    change(*state_);
  }
  int count(int State::*counter) const {
    std::lock_guard lock(state_->mutex);
    return (*state_).*counter;
  }

  std::shared_ptr<State> state_;
};

}  // namespace kivra::test
