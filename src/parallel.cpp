/*
 * Settles the process-wide thread count: an override, where one is set, wins over a default worked
 * out at its first use.
 */
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "os.h"

namespace {

std::atomic<std::size_t> chosen_threads{0};

std::size_t default_thread_count() {
  if (const char* text = std::getenv("NATJOIN_THREADS")) {
    char* end = nullptr;
    const unsigned long long threads = std::strtoull(text, &end, 10);
    // "8x", "0" and "2000" fall through to the core count, as does "-1", which strtoull wraps to a
    // huge value.
    if (end != text && *end == '\0' && threads > 0 && threads <= 1024) return threads;
  }
  return os::core_count();
}

}  // namespace

std::size_t thread_count() {
  const std::size_t chosen = chosen_threads.load(std::memory_order_relaxed);
  if (chosen > 0) return chosen;
  static const std::size_t threads = default_thread_count();
  return threads;
}

void set_thread_count(std::size_t threads) {
  chosen_threads.store(threads, std::memory_order_relaxed);
}

ThreadLimit::ThreadLimit(std::size_t most) : before_(chosen_threads.load(std::memory_order_relaxed)) {
  most = std::max<std::size_t>(most, 1);
  if (most < thread_count()) set_thread_count(most);
}

// Restores the saved override, where 0 means the default, so nested limits must end in reverse
// order.
ThreadLimit::~ThreadLimit() { set_thread_count(before_); }
