#pragma once

// One account of the memory a run may use: it starts at the budget, and
// everything that grows with the input, the result or the number of
// threads draws from it and gives back to it (the held input, the indexes
// while they are built and after, the blocks of formatted rows, a join
// through files' shares, the rows a leg writes for the next). Work that
// cannot have what it asks for waits until it is given back, so the number
// of threads never adds to what is held; stages pick their number of
// threads from what the account can give each.
//
// The pieces of ordered work (ordered_parallel) are handed back in order,
// and a piece made ahead waits for memory that the pieces before it may
// hold: the piece the output waits for next (OutputTurn::first) never
// waits. It draws from a reserve the others leave it, and past it beyond
// the budget, so that the hand-back always moves on.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class OutputTurn;

class MemoryAccount {
 public:
  // An account of `budget` bytes, of which the work that others wait for
  // alone may draw the last `reserve` (an eighth of the budget at most).
  explicit MemoryAccount(std::size_t budget, std::size_t reserve = kReserve);
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // Bytes the piece the output waits for needs at most beside what it
  // holds already: a few blocks of formatted rows.
  static constexpr std::size_t kReserve = std::size_t{4} << 20;

  std::size_t budget() const { return budget_; }
  // The bytes of a block of formatted rows: a megabyte, or a 256th of a
  // smaller budget (64 KiB at least), so that a small budget still has
  // room for the pieces of several threads.
  std::size_t block_bytes() const;
  // Bytes drawn and not given back, and the most there ever were.
  std::size_t drawn() const;
  std::size_t peak() const;
  // What work made ahead of the output may still draw, and what the
  // budget has left beside what is drawn (the reserve too).
  std::size_t available() const;
  std::size_t left() const;

  // Draws `bytes`: at once where the account has them, or where the caller
  // is the work the output waits for next; otherwise waits until they are
  // given back, the caller's turn comes, or `stop()` (asked each time the
  // account changes) says to give up, which returns false.
  bool draw(std::size_t bytes, const std::function<bool()>& stop = {});
  // Draws `bytes` where the account has them, never waiting.
  bool try_draw(std::size_t bytes);
  void give(std::size_t bytes);
  // Tells the waiting draws to look again: the output's turn has moved on
  // (the change made with the default, sequentially consistent order).
  void wake();

  // How many threads a stage may use, at least one and at most `most`,
  // where each holds `each` bytes of the account while it works.
  std::size_t threads_for(std::size_t each, std::size_t most) const;

  // The account in use: the one a Use in force set, or one without limit.
  static MemoryAccount& current();

  // Makes `account` the one in use for the whole process while it lives.
  class Use {
   public:
    explicit Use(MemoryAccount& account);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

   private:
    MemoryAccount* before_;
  };

  // Bytes drawn from an account and given back as it goes, or as it is
  // set to fewer.
  class Held {
   public:
    Held() = default;
    // Draws `bytes` from `account` (waiting, as draw does).
    Held(MemoryAccount& account, std::size_t bytes) : account_(&account) { set(bytes); }
    Held(Held&& other) noexcept
        : account_(other.account_), bytes_(std::exchange(other.bytes_, 0)) {}
    Held& operator=(Held&& other) noexcept {
      std::swap(account_, other.account_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    ~Held() { set(0); }

    // Holds `bytes` from now on: draws the more, gives back the fewer.
    void set(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    MemoryAccount* account_ = nullptr;
    std::size_t bytes_ = 0;
  };

 private:
  // A draw waiting for room: told only when it may go on, so that memory
  // given back, or a turn moved on, wakes the draws it lets through rather
  // than every thread that waits.
  struct Waiter {
    std::condition_variable told;
    std::size_t bytes;
    const OutputTurn* turn;
    const std::function<bool()>* stop;
    bool stopped = false;
  };
  bool has_room(std::size_t bytes, bool first) const;
  // Whether `waiter` may go on; under the lock.
  bool may_go_on(Waiter& waiter) const;
  // Tells every waiter that may go on; under the lock.
  void tell_waiters();

  std::size_t budget_;
  std::size_t reserve_;
  mutable std::mutex mutex_;
  std::size_t drawn_ = 0;
  std::size_t peak_ = 0;
  std::vector<Waiter*> waiters_;
  std::atomic<std::size_t> waiting_{0};
};

// Where the work on a thread stands in the output's order: ordered_parallel
// marks each piece its workers make with its number and the count of
// pieces already handed back, inside the piece its own caller makes.
class OutputTurn {
 public:
  // Piece `index` of a call that has handed back `handed` pieces, and is
  // `ending` (on a failure: no piece waits then), made within `outer` (the
  // turn in force where the call was made, or none).
  OutputTurn(std::size_t index, const std::atomic<std::size_t>& handed,
             const std::atomic<bool>& ending, const OutputTurn* outer);
  OutputTurn(const OutputTurn&) = delete;
  OutputTurn& operator=(const OutputTurn&) = delete;
  ~OutputTurn();

  // The turn in force on the calling thread, or none.
  static const OutputTurn* here();
  // Whether the work on the calling thread is what the output waits for
  // next: every piece it is part of is the next to be handed back, and
  // everything before it has been, so that it may write to the output
  // itself.
  static bool first();
  // Whether the work on the calling thread draws memory without waiting:
  // it is first, or a call it is part of is ending on a failure, where
  // nothing it waits for would come.
  static bool never_waits();

 private:
  friend class MemoryAccount;
  // never_waits for the work inside `turn`, on any thread.
  static bool never_waits(const OutputTurn* turn);

 public:
 private:
  std::size_t index_;
  const std::atomic<std::size_t>* handed_;
  const std::atomic<bool>* ending_;
  const OutputTurn* outer_;
  const OutputTurn* before_;  // the thread's turn before this one
};
