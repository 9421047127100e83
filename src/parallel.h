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
#include <cstdint>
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
// pieces' order, without a thread waiting for another's turn: a piece, once
// made, is handed over whole (a `Held`), and the thread that finds a
// stream's next piece handed over writes it there, and every piece behind
// it that is handed over too, then goes on with the next stream. The streams
// are so written side by side on the threads that make the pieces, and no
// one thread writes them all. A piece is given back (its Held destroyed)
// once every stream has written it. At most `ahead` pieces are held or under
// way from the oldest not yet given back on, which start() waits for; the
// oldest itself never waits. For the pieces of one ordered_parallel call,
// which hands them out in ascending order.
template <class Held>
class InTurn {
 public:
  InTurn(std::size_t streams, std::size_t ahead)
      : streams_(streams),
        ahead_(std::max<std::size_t>(ahead, 1)),
        stream_(std::make_unique<Stream[]>(streams)),
        slots_(std::make_unique<Slot[]>(ahead_)) {}
  InTurn(const InTurn&) = delete;
  InTurn& operator=(const InTurn&) = delete;

  // Waits until `piece` may start: `ahead` pieces from the oldest not given
  // back. Rethrows what a write failed with, where one did.
  void start(std::size_t piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return piece < given_back_ + ahead_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  // Hands `piece` over, then writes each stream's pieces that are next in
  // turn, with write(stream, held), where no other thread is at it.
  // Rethrows what a write failed with, where one did.
  template <class Write>
  void hand_over(std::size_t piece, Held held, Write write) {
    Slot& slot = slots_[piece % ahead_];
    slot.held.emplace(std::move(held));
    slot.left.store(streams_, std::memory_order_relaxed);
    slot.piece.store(piece, std::memory_order_release);
    for (std::size_t s = 0; s < streams_; ++s) drain(s, write);
  }

  // Calls make(), and where it throws, lets every piece waiting to start,
  // or still to, rethrow the same exception: the piece that threw will
  // never be handed over.
  template <class Make>
  auto failing_together(Make make) -> decltype(make()) {
    try {
      return make();
    } catch (...) {
      fail(std::current_exception());
      throw;
    }
  }

 private:
  struct Stream {
    std::mutex mutex;
    std::size_t next = 0;  // the piece it takes next
    bool writing = false;  // a thread is writing its pieces
  };
  struct Slot {
    std::atomic<std::size_t> piece{SIZE_MAX};  // handed over into it
    std::atomic<std::size_t> left{0};          // streams still to write it
    std::optional<Held> held;
  };

  template <class Write>
  void drain(std::size_t s, Write& write) {
    Stream& stream = stream_[s];
    std::unique_lock lock(stream.mutex);
    if (stream.writing) return;
    stream.writing = true;
    for (;;) {
      const std::size_t piece = stream.next;
      Slot& slot = slots_[piece % ahead_];
      if (slot.piece.load(std::memory_order_acquire) != piece) break;
      lock.unlock();
      try {
        write(s, *slot.held);
      } catch (...) {
        // The stream stays taken: nothing is written to it after this.
        fail(std::current_exception());
        throw;
      }
      lock.lock();
      ++stream.next;
      if (slot.left.fetch_sub(1, std::memory_order_acq_rel) == 1) give_back(piece, slot);
    }
    stream.writing = false;
    if (failure_seen()) std::rethrow_exception(failure_);
  }

  // Every stream has written `piece`: as each stream writes in order, the
  // pieces are given back in order too.
  void give_back(std::size_t piece, Slot& slot) {
    slot.held.reset();
    {
      const std::lock_guard lock(mutex_);
      given_back_ = piece + 1;
    }
    room_.notify_all();
  }

  void fail(std::exception_ptr failure) {
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = failure;
      failed_.store(true, std::memory_order_release);
    }
    room_.notify_all();
  }
  bool failure_seen() const { return failed_.load(std::memory_order_acquire); }

  const std::size_t streams_;
  const std::size_t ahead_;
  std::unique_ptr<Stream[]> stream_;
  std::unique_ptr<Slot[]> slots_;
  std::mutex mutex_;  // for what follows
  std::condition_variable room_;
  std::size_t given_back_ = 0;  // pieces every stream has written
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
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
