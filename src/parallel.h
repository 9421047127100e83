#pragma once

// Work cut into numbered pieces, done on every core and taken back in order.
//
// ordered_parallel(count, make, take) starts worker threads for the call,
// runs make(0) .. make(count-1) on them, in any order and at the same time,
// and calls take() with their results on the calling thread in ascending
// order, each as soon as it and all before it are done. Called from make(),
// it does its pieces on the calling thread, unless an OwnWorkers lives
// there (a piece far larger than the others). Only a few pieces
// per worker are made ahead of the one being taken, so memory stays bounded
// however many pieces there are, and a piece made ahead that cannot have
// the memory it draws (memory_account.h) waits for it, while the piece
// take() waits for next never does. The join and the reader use it so that
// their output is the same, byte for byte, on any number of threads.
//
// There is no pool: a whole run starts only a few dozen threads, and
// starting one costs little beside the work that a call shares out.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "memory_account.h"
#include "os.h"

// The number of threads to work on: NATJOIN_THREADS where it is set to a
// positive number, otherwise one per core.
std::size_t thread_count();

// Overrides thread_count() for the rest of the process (0 goes back to the
// default); for tests and for the fuzzing harness.
void set_thread_count(std::size_t threads);

// Caps thread_count() at `most` (at least 1) while it lives, for the whole
// process, where it is larger: for work whose threads each hold a share of
// a memory budget.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t most);
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
  ~ThreadLimit();

 private:
  std::size_t before_;
};

// While it lives, ordered_parallel called from one of its own workers
// starts workers of its own, as it does from any other thread: for a piece
// so much larger than the others that the other workers would soon wait
// for it (a hot key's matches).
class OwnWorkers {
 public:
  OwnWorkers() : was_(os::thread_flag()) { os::thread_flag() = false; }
  OwnWorkers(const OwnWorkers&) = delete;
  OwnWorkers& operator=(const OwnWorkers&) = delete;
  ~OwnWorkers() { os::thread_flag() = was_; }

 private:
  bool was_;
};

// Scratch objects for work done on any thread: a piece of work leases one
// and gives it back when it is done, so that buffers are used again from one
// piece to the next, and there are only as many as pieces run at once.
// (Objects kept per thread would do the same, but destroying them as a
// thread ends is not safe with every toolchain's threads: mingw-w64's frees
// their memory before it runs their destructors.)
template <class T>
class ScratchPool {
 public:
  ScratchPool() : make_([] { return std::make_unique<T>(); }) {}
  // Makes a new object with make().
  explicit ScratchPool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // A lease may be handed on, from the thread that made a piece to the one
  // that takes it.
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<T> object) : pool_(&pool), object_(std::move(object)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), object_(std::move(other.object_)) {}
    Lease& operator=(Lease&& other) noexcept {
      std::swap(pool_, other.pool_);
      std::swap(object_, other.object_);
      return *this;
    }
    ~Lease() {
      if (object_) pool_->give(std::move(object_));
    }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

   private:
    ScratchPool* pool_;
    std::unique_ptr<T> object_;
  };

  // An object given back earlier, or a new one.
  Lease lease() {
    std::unique_ptr<T> object;
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        object = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!object) object = make_();
    return Lease(*this, std::move(object));
  }

  // Calls visit(object) for every object made so far; only once every
  // lease has been given back.
  template <class Visit>
  void each(Visit visit) {
    const std::lock_guard lock(mutex_);
    for (const std::unique_ptr<T>& object : free_) visit(*object);
  }

 private:
  void give(std::unique_ptr<T> object) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(object));
  }

  std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

// Writes of numbered pieces to several streams, each stream in the
// pieces' order, made by the threads that made the pieces: piece i writes
// to a stream once piece i-1 has, so that different streams are written
// side by side and no one thread writes them all. For the pieces of one
// ordered_parallel call, which hands them out in ascending order, so that
// the piece a writer waits for is always under way.
class InTurn {
 public:
  explicit InTurn(std::size_t streams)
      : streams_(streams), turns_(std::make_unique<Turn[]>(streams)) {}

  // Calls write() once every piece before `piece` has written to `stream`.
  // Rethrows what a piece failed with, where one did.
  template <class Write>
  void write(std::size_t stream, std::size_t piece, Write write) {
    Turn& turn = turns_[stream];
    {
      std::unique_lock lock(turn.mutex);
      turn.changed.wait(lock, [&] { return turn.next == piece || turn.failure; });
      if (turn.failure) std::rethrow_exception(turn.failure);
    }
    write();
    {
      const std::lock_guard lock(turn.mutex);
      ++turn.next;
    }
    turn.changed.notify_all();
  }

  // Calls make(), and where it throws, lets every piece waiting for a turn,
  // or still to ask for one, rethrow the same exception: the piece that
  // threw will never write.
  template <class Make>
  auto failing_together(Make make) -> decltype(make()) {
    try {
      return make();
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      for (std::size_t s = 0; s < streams_; ++s) {
        {
          const std::lock_guard lock(turns_[s].mutex);
          if (!turns_[s].failure) turns_[s].failure = failure;
        }
        turns_[s].changed.notify_all();
      }
      throw;
    }
  }

 private:
  struct Turn {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::exception_ptr failure;
  };
  std::size_t streams_;
  std::unique_ptr<Turn[]> turns_;
};

// What one ordered_parallel call shares between its workers, which make
// its pieces, and its caller, which takes them back in order: the pieces
// made ahead, a window of them, and who waits for what.
template <class Result>
class OrderedPieces {
 public:
  OrderedPieces(std::size_t count, std::size_t workers)
      : count_(count), window_(4 * workers), ready_(window_), outer_(OutputTurn::here()) {}
  OrderedPieces(const OrderedPieces&) = delete;
  OrderedPieces& operator=(const OrderedPieces&) = delete;

  // Starts `workers` threads making pieces with make(), or as many as the
  // system gives; false where it gives none.
  template <class Make>
  bool start(std::size_t workers, Make& make) {
    try {
      for (std::size_t w = 0; w < workers; ++w)
        threads_.emplace_back([this, &make] { work(make); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; none at all means the work is done here.
    }
    return !threads_.empty();
  }

  // Passes take() each piece's result, in order, as soon as it is made,
  // until every piece is taken or one has failed.
  template <class Take>
  void take_all(Take& take) {
    while (taken_ < count_) {
      std::optional<Result> result;
      {
        std::unique_lock lock(mutex_);
        made_.wait(lock, [&] { return error_ || ready_[taken_ % window_].has_value(); });
        if (error_) break;
        result.swap(ready_[taken_ % window_]);
        ++taken_;
      }
      room_.notify_one();
      take(std::move(*result));
      handed_.store(taken_);
      MemoryAccount::current().wake();
    }
  }

  // Hands out no more pieces, lets none wait for memory, and waits for the
  // workers to end.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ending_.store(true);
    MemoryAccount::current().wake();
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Rethrows what a piece failed with, where one did; once stopped.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // On a worker: makes the pieces handed out to it until none is left or
  // the call stops.
  template <class Make>
  void work(Make& make) {
    os::thread_flag() = true;
    while (const std::optional<std::size_t> i = hand_out()) {
      try {
        const OutputTurn turn(*i, handed_, ending_, outer_);
        Result result = make(*i);
        const std::lock_guard lock(mutex_);
        ready_[*i % window_].emplace(std::move(result));
      } catch (...) {
        keep_failure(std::current_exception());
      }
      made_.notify_one();
    }
  }

  // The next piece for a worker to make, once the window has room for it;
  // nothing once every piece is handed out or the call stops.
  std::optional<std::size_t> hand_out() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || next_ == count_ || next_ < taken_ + window_; });
    if (stopped_ || next_ == count_) return std::nullopt;
    const std::size_t i = next_++;
    // The last piece handed out: the workers still waiting are done.
    if (next_ == count_) room_.notify_all();
    return i;
  }

  // Keeps the first failure and stops handing out pieces.
  void keep_failure(std::exception_ptr failure) {
    {
      const std::lock_guard lock(mutex_);
      if (!error_) error_ = failure;
      stopped_ = true;
    }
    room_.notify_all();
  }

  const std::size_t count_;
  const std::size_t window_;
  std::vector<std::optional<Result>> ready_;
  std::mutex mutex_;
  // Two conditions, each told only to whom it concerns: a piece taken back
  // lets one more be handed out, a piece made may be the one the caller
  // waits for. Told to every worker, each piece taken would wake them all
  // to fight over the lock while the caller waits behind them.
  std::condition_variable room_;  // for the workers: a piece may be handed out
  std::condition_variable made_;  // for the caller: a piece is ready
  std::size_t next_ = 0;          // the next piece to hand to a worker
  std::size_t taken_ = 0;         // pieces taken back so far
  bool stopped_ = false;          // set on the first exception, or when all is taken
  std::exception_ptr error_;
  // Pieces taken back and passed to take(), for the memory account: the
  // piece behind them is the one the output waits for. Once stopped, every
  // piece is, so that none waits for memory that nothing will give back.
  std::atomic<std::size_t> handed_{0};
  std::atomic<bool> ending_{false};
  const OutputTurn* const outer_;
  std::vector<std::thread> threads_;
};

template <class Make, class Take>
void ordered_parallel(std::size_t count, Make make, Take take) {
  // The flag marks the threads started here: work shared out from one of
  // them is done on it, in order, as the cores are busy already.
  const std::size_t workers = os::thread_flag() ? 1 : std::min(thread_count(), count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) take(make(i));
    return;
  }
  OrderedPieces<std::invoke_result_t<Make&, std::size_t>> pieces(count, workers);
  if (!pieces.start(workers, make)) {
    for (std::size_t i = 0; i < count; ++i) take(make(i));
    return;
  }
  try {
    pieces.take_all(take);
  } catch (...) {
    pieces.stop();
    throw;
  }
  pieces.stop();
  pieces.rethrow();
}
