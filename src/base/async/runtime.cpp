#include "base/async/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/async/detail/suspend.h"

namespace kivra::async {

namespace detail {

// One spawned task. Owner: shared by its TaskHandles and by the task's completion handler.
class TaskState final : public WaitOwner<TaskHandle::Outcome> {
 public:
  std::uint64_t id = 0;
  // The task's lane. Guarded by `mutex` once the state is published; emptied when the task ends (and,
  // for a task that never ended, when its runtime stops) so that no handle keeps an executor beyond its
  // io_context. Empty for a task refused by a stopping runtime.
  boost::asio::any_io_executor lane;
  // The task's cancellation signal, owned by the running task (its completion handler). Guarded by
  // `mutex`; emitted only on `lane`, while `finished` is false.
  std::weak_ptr<boost::asio::cancellation_signal> signal;
  std::atomic<bool> finished{false};
  std::optional<TaskHandle::Outcome> outcome;  // guarded by `mutex`

  void finish(TaskHandle::Outcome how) {
    std::unique_lock lock(mutex);
    outcome = how;
    finished.store(true, std::memory_order_release);
    boost::asio::any_io_executor released = std::move(lane);
    lane = {};
    WaitQueue<TaskHandle::Outcome> woken = waiters.take_all();
    lock.unlock();
    while (Waiter<TaskHandle::Outcome>* waiter = woken.pop_front()) waiter->complete({}, how);
  }

  void forget_lane() {
    std::unique_lock lock(mutex);
    boost::asio::any_io_executor released = std::move(lane);
    lane = {};
    lock.unlock();
  }
};

}  // namespace detail

namespace {

TaskHandle::Outcome classify(const std::exception_ptr& error) {
  if (!error) return TaskHandle::Outcome::completed;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return TaskHandle::Outcome::aborted;
  } catch (...) {
  }
  return TaskHandle::Outcome::failed;
}

boost::asio::awaitable<TaskHandle::Outcome> wait_task(std::weak_ptr<detail::TaskState> weak) {
  const auto check = [](detail::TaskState& task) { return task.outcome; };
  if (auto task = weak.lock()) {
    std::lock_guard lock(task->mutex);
    if (task->outcome) co_return *task->outcome;
  } else {
    co_return TaskHandle::Outcome::aborted;
  }
  co_return co_await detail::suspend_on<TaskHandle::Outcome>(std::move(weak), check);
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  boost::asio::any_io_executor lane;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  {
    std::lock_guard lock(state_->mutex);
    lane = state_->lane;
    signal = state_->signal.lock();
  }
  if (!lane || !signal) return;  // ended, refused, or its runtime has stopped
  // Cancellation signals are not thread-safe: emit on the task's own lane.
  boost::asio::post(lane, [state = state_, signal = std::move(signal)] {
    if (!state->finished.load(std::memory_order_acquire)) {
      signal->emit(boost::asio::cancellation_type::terminal);
    }
  });
}

bool TaskHandle::finished() const {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

std::optional<TaskHandle::Outcome> TaskHandle::outcome() const {
  if (!state_) return Outcome::aborted;
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

boost::asio::awaitable<TaskHandle::Outcome> TaskHandle::wait() const { return wait_task(state_); }

// One io_context with the one thread that runs it. Owner: the Runtime's Impl.
struct Lane {
  Lane() : io(1), work(boost::asio::make_work_guard(io)) {}

  boost::asio::io_context io;  // concurrency hint 1: one thread runs it
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<std::size_t> tasks{0};  // tasks started here that have not ended
};

// Owner: the Runtime. `mutex` guards the fields marked so; the rest is set up in the constructor and
// only read afterwards (the io_contexts, the pool and the work guards are thread-safe themselves).
struct Runtime::Impl {
  Impl(std::size_t lane_count, std::size_t blocking_threads) : pool(blocking_threads) {
    lanes.reserve(lane_count);
    for (std::size_t i = 0; i < lane_count; ++i) lanes.push_back(std::make_unique<Lane>());
  }

  std::vector<std::unique_ptr<Lane>> lanes;
  boost::asio::thread_pool pool;

  std::mutex mutex;
  std::condition_variable changed;  // notified when a task ends, a lane's thread leaves run(), or stop ends
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskState>> live;  // guarded by `mutex`
  std::uint64_t last_task_id = 0;                                          // guarded by `mutex`
  std::size_t running_lanes = 0;                                           // guarded by `mutex`
  bool stopping = false;                                                   // guarded by `mutex`
  bool stopped = false;  // guarded by `mutex`: every thread has been joined

  void run_lane(Lane& lane) {
    for (;;) {
      try {
        lane.io.run();
        break;
      } catch (...) {
        // A completion handler threw. Tasks keep their exceptions inside co_spawn, so this is a
        // handler outside the kit; keep serving the others.
      }
    }
    std::lock_guard lock(mutex);
    --running_lanes;
    changed.notify_all();
  }

  [[nodiscard]] bool on_a_lane() const {
    for (const auto& lane : lanes) {
      if (lane->io.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  // The lane with the fewest running tasks, the first of those when several tie: tasks that follow one
  // another stay on one lane (and on its kept connections), tasks that overlap spread out.
  [[nodiscard]] Lane& least_busy_lane() const {
    Lane* best = lanes.front().get();
    std::size_t fewest = best->tasks.load(std::memory_order_relaxed);
    for (const auto& lane : lanes) {
      const std::size_t count = lane->tasks.load(std::memory_order_relaxed);
      if (count < fewest) {
        best = lane.get();
        fewest = count;
      }
    }
    return *best;
  }

  void task_ended(Lane& lane, const std::shared_ptr<detail::TaskState>& task, TaskHandle::Outcome how) {
    // Counted off before the end is visible, so that a task started right after waiting for this one
    // sees the lane free again.
    lane.tasks.fetch_sub(1, std::memory_order_relaxed);
    task->finish(how);
    std::lock_guard lock(mutex);
    live.erase(task->id);
    changed.notify_all();
  }
};

Runtime::Runtime(std::size_t lanes, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(lanes == 0 ? 1 : lanes, blocking_threads == 0 ? 1 : blocking_threads)) {
  impl_->running_lanes = impl_->lanes.size();
  for (auto& lane : impl_->lanes) {
    lane->thread = std::thread([impl = impl_.get(), lane = lane.get()] { impl->run_lane(*lane); });
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::any_io_executor Runtime::executor() const { return impl_->lanes.front()->io.get_executor(); }

boost::asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }

TaskHandle Runtime::spawn(boost::asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  Lane& chosen = impl_->least_busy_lane();
  const boost::asio::any_io_executor lane = chosen.io.get_executor();
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      state->finish(TaskHandle::Outcome::aborted);
      return TaskHandle(std::move(state));
    }
    // Set before the state is published in `live`, where stop() may read it from another thread.
    state->lane = lane;
    state->signal = signal;
    state->id = ++impl_->last_task_id;
    impl_->live.emplace(state->id, state);
    chosen.tasks.fetch_add(1, std::memory_order_relaxed);
  }
  auto on_end = [impl = impl_.get(), chosen = &chosen, state, signal, lane](std::exception_ptr error) {
    impl->task_ended(*chosen, state, classify(error));
    // The coroutine's frame is torn down after this handler returns, and it still refers to the
    // cancellation signal: release this reference only after that, from the lane.
    boost::asio::post(lane, [keep = signal] {});
  };
  boost::asio::co_spawn(lane, std::move(task),
                        boost::asio::bind_cancellation_slot(signal->slot(),
                                                            boost::asio::bind_executor(lane, std::move(on_end))));
  return TaskHandle(std::move(state));
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  boost::asio::post(impl_->pool, std::move(job));
}

bool Runtime::block_on_task(boost::asio::awaitable<void> work) {
  if (impl_->on_a_lane()) return false;
  const TaskHandle task = spawn(std::move(work));
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return task.finished() || impl_->stopped; });
  lock.unlock();
  return task.outcome() == TaskHandle::Outcome::completed;
}

void Runtime::stop(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (const auto& [id, weak] : impl_->live) {
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : tasks) TaskHandle(task).abort();
  tasks.clear();

  // Without the work guards the lanes leave run() once every task has unwound.
  for (auto& lane : impl_->lanes) lane->work.reset();
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, grace, [&] { return impl_->running_lanes == 0; });
  }
  for (auto& lane : impl_->lanes) lane->io.stop();
  for (auto& lane : impl_->lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->changed.notify_all();
    // Tasks that never ended keep their handles, but not their lanes: the io_contexts go first.
    for (const auto& [id, weak] : impl_->live) {
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : tasks) task->forget_lane();
  tasks.clear();
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace kivra::async
