/*
 * Holds one reader of a text back until the reader ahead of it has come near enough. The
 * constructor publishes the pace in a global pointer, where the static follow finds it; reached
 * and end change the state under the mutex and wake the waiters.
 */
#include "read_pace.h"

#include <atomic>
#include <functional>

namespace {

std::atomic<ReadPace*> in_use{nullptr};

}  // namespace

ReadPace::ReadPace(std::string_view text, std::size_t lead)
    : begin_(text.data()), end_(text.data() + text.size()), lead_(lead), at_(text.data()) {
  in_use.store(this, std::memory_order_release);
}

ReadPace::~ReadPace() {
  end();
  in_use.store(nullptr, std::memory_order_release);
}

void ReadPace::reached(const char* at) {
  {
    const std::lock_guard lock(mutex_);
    at_ = at;
  }
  moved_.notify_all();
}

void ReadPace::end() {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  moved_.notify_all();
}

void ReadPace::follow(const char* to) {
  if (ReadPace* pace = in_use.load(std::memory_order_acquire)) pace->wait_for(to);
}

void ReadPace::wait_for(const char* to) {
  // Pointers into other texts (a temporary file of an earlier join) are
  // compared as std::less orders them, which is total.
  const std::less<const char*> before;
  if (before(to, begin_) || before(end_, to)) return;
  std::unique_lock lock(mutex_);
  moved_.wait(lock, [&] {
    // With a lead of 100, a wait for offset 250 ends once the leader is at 150. A leader at or
    // past the target is tested first, so the difference cast here is positive.
    return ended_ || !before(at_, to) || static_cast<std::size_t>(to - at_) <= lead_;
  });
}
