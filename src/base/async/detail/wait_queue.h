// Internal to the async kit: the queue of suspended waits that every primitive keeps under its own
// short lock. A wait is queued first in, first out; it leaves the queue exactly once, either because
// the primitive completes it (under the lock: popped, then completed after the lock is released) or
// because its coroutine's cancellation slot fires while it is still queued (found by its ticket).
// Whichever takes it out of the queue first owns its completion, so a wait is never completed twice.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <mutex>
#include <utility>

namespace kivra::async::detail {

template <typename Payload>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Schedules the suspended operation's resumption on its own executor with `ec` and `payload`, and
  // frees this waiter. Never resumes inline. Call with no kit lock held. If the executor never runs
  // the resumption, the payload is destroyed with it (so an owned lock or permit is released).
  virtual void complete(boost::system::error_code ec, Payload payload) = 0;

  std::uint64_t ticket = 0;  // unique within its queue's owner; the cancellation handler's key
  Waiter* next = nullptr;
  Waiter* prev = nullptr;

 protected:
  virtual ~Waiter() = default;
};

// An intrusive FIFO list of waiters. Not synchronised: its owner's lock guards it.
template <typename Payload>
class WaitQueue {
 public:
  using Node = Waiter<Payload>;

  WaitQueue() = default;
  WaitQueue(WaitQueue&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  WaitQueue& operator=(WaitQueue&&) = delete;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

  // Every queued waiter, in order, leaving this queue empty.
  [[nodiscard]] WaitQueue take_all() noexcept { return WaitQueue(std::move(*this)); }

  void push_back(Node* node) noexcept {
    node->next = nullptr;
    node->prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
  }

  Node* pop_front() noexcept {
    Node* node = head_;
    if (node != nullptr) unlink(node);
    return node;
  }

  // The waiter with `ticket`, taken out of the queue; nullptr when it is no longer queued.
  Node* remove(std::uint64_t ticket) noexcept {
    for (Node* node = head_; node != nullptr; node = node->next) {
      if (node->ticket == ticket) {
        unlink(node);
        return node;
      }
    }
    return nullptr;
  }

 private:
  void unlink(Node* node) noexcept {
    if (node->prev != nullptr) {
      node->prev->next = node->next;
    } else {
      head_ = node->next;
    }
    if (node->next != nullptr) {
      node->next->prev = node->prev;
    } else {
      tail_ = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// Base of every primitive's shared state: its lock, its wait queue and the ticket counter.
// Payload must be default-constructible; a default Payload owns nothing (it is what an aborted wait
// carries).
template <typename Payload>
class WaitOwner {
 public:
  WaitOwner() = default;
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;

  // Waits still queued when the state goes away end with operation_aborted.
  virtual ~WaitOwner() { abort_all(); }

  // The cancellation handler of a queued wait: if the wait is still queued it leaves the queue and ends
  // with operation_aborted; if it was already completed this does nothing.
  void cancel_wait(std::uint64_t ticket) {
    Waiter<Payload>* waiter = nullptr;
    {
      std::lock_guard lock(mutex);
      waiter = waiters.remove(ticket);
    }
    if (waiter != nullptr) waiter->complete(boost::asio::error::operation_aborted, Payload{});
  }

  // Owner: the primitive's shared state. `mutex` guards `waiters`, `last_ticket` and every field the
  // derived state declares as guarded. It is a short lock: never held across a wait, and no waiter is
  // completed while it is held.
  std::mutex mutex;
  WaitQueue<Payload> waiters;
  std::uint64_t last_ticket = 0;

 protected:
  void abort_all() {
    WaitQueue<Payload> all = [this] {
      std::lock_guard lock(mutex);
      return waiters.take_all();
    }();
    while (Waiter<Payload>* waiter = all.pop_front()) {
      waiter->complete(boost::asio::error::operation_aborted, Payload{});
    }
  }
};

}  // namespace kivra::async::detail
