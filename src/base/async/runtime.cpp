#include "base/async/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
  // Guarded by `mutex` once the state is published; emptied when the task ends (and, for a task that
  // never ended, when its runtime stops) so that no handle keeps a strand beyond its io_context.
  // Empty for a task refused by a stopping runtime.
  boost::asio::any_io_executor strand;
  // The task's cancellation signal, owned by the running task (its completion handler), because the
  // signal holds the strand too. Guarded by `mutex`; emitted only on `strand`, while `finished` is false.
  std::weak_ptr<boost::asio::cancellation_signal> signal;
  std::atomic<bool> finished{false};
  std::optional<TaskHandle::Outcome> outcome;  // guarded by `mutex`

  void finish(TaskHandle::Outcome how) {
    std::unique_lock lock(mutex);
    outcome = how;
    finished.store(true, std::memory_order_release);
    boost::asio::any_io_executor released = std::move(strand);
    strand = {};
    WaitQueue<TaskHandle::Outcome> woken = waiters.take_all();
    lock.unlock();
    while (Waiter<TaskHandle::Outcome>* waiter = woken.pop_front()) waiter->complete({}, how);
  }

  void forget_strand() {
    std::unique_lock lock(mutex);
    boost::asio::any_io_executor released = std::move(strand);
    strand = {};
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
  boost::asio::any_io_executor strand;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  {
    std::lock_guard lock(state_->mutex);
    strand = state_->strand;
    signal = state_->signal.lock();
  }
  if (!strand || !signal) return;  // ended, refused, or its runtime has stopped
  // Cancellation signals are not thread-safe: emit on the task's own strand.
  boost::asio::post(strand, [state = state_, signal = std::move(signal)] {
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

// Owner: the Runtime. `mutex` guards the fields marked so; the rest is set up in the constructor and
// only read afterwards (the io_context, the pool and the work guard are thread-safe themselves).
struct Runtime::Impl {
  explicit Impl(std::size_t workers, std::size_t blocking_threads)
      : io(static_cast<int>(workers)),
        pool(blocking_threads),
        work(boost::asio::make_work_guard(io)) {}

  boost::asio::io_context io;
  boost::asio::thread_pool pool;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable changed;  // notified when a task ends, a worker leaves run(), or stop ends
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskState>> live;  // guarded by `mutex`
  std::uint64_t last_task_id = 0;                                          // guarded by `mutex`
  std::size_t running_workers = 0;                                         // guarded by `mutex`
  bool stopping = false;                                                   // guarded by `mutex`
  bool stopped = false;  // guarded by `mutex`: every worker has been joined

  void run_worker() {
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A completion handler threw. Tasks keep their exceptions inside co_spawn, so this is a
        // handler outside the kit; keep serving the others.
      }
    }
    std::lock_guard lock(mutex);
    --running_workers;
    changed.notify_all();
  }

  void task_ended(const std::shared_ptr<detail::TaskState>& task, TaskHandle::Outcome how) {
    task->finish(how);
    std::lock_guard lock(mutex);
    live.erase(task->id);
    changed.notify_all();
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers, blocking_threads == 0 ? 1 : blocking_threads)) {
  const std::size_t count = workers == 0 ? 1 : workers;
  impl_->running_workers = count;
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

boost::asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }

TaskHandle Runtime::spawn(boost::asio::awaitable<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  const boost::asio::any_io_executor strand = boost::asio::make_strand(impl_->io);
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) {
      state->finish(TaskHandle::Outcome::aborted);
      return TaskHandle(std::move(state));
    }
    // Set before the state is published in `live`, where stop() may read it from another thread.
    state->strand = strand;
    state->signal = signal;
    state->id = ++impl_->last_task_id;
    impl_->live.emplace(state->id, state);
  }
  auto on_end = [impl = impl_.get(), state, signal, strand](std::exception_ptr error) {
    impl->task_ended(state, classify(error));
    // The coroutine's frame is torn down after this handler returns, and it still refers to the
    // cancellation signal: release this reference only after that, from the strand.
    boost::asio::post(strand, [keep = signal] {});
  };
  boost::asio::co_spawn(strand, std::move(task),
                        boost::asio::bind_cancellation_slot(signal->slot(),
                                                            boost::asio::bind_executor(strand, std::move(on_end))));
  return TaskHandle(std::move(state));
}

void Runtime::post_blocking(std::move_only_function<void()> job) {
  boost::asio::post(impl_->pool, std::move(job));
}

bool Runtime::block_on_task(boost::asio::awaitable<void> work) {
  if (impl_->io.get_executor().running_in_this_thread()) return false;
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

  // Without the work guard the workers leave run() once every task has unwound.
  impl_->work.reset();
  {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, grace, [&] { return impl_->running_workers == 0; });
  }
  impl_->io.stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    impl_->changed.notify_all();
    // Tasks that never ended keep their handles, but not their strands: the io_context goes first.
    for (const auto& [id, weak] : impl_->live) {
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  for (const auto& task : tasks) task->forget_strand();
  tasks.clear();
  impl_->pool.stop();
  impl_->pool.join();
}

}  // namespace kivra::async
