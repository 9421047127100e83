/*
 * Keeps count, under one mutex, of the bytes drawn, and holds back draws that do not fit until
 * room or the output's turn lets them through. A draw that must wait queues a Waiter on its own
 * stack, and give() and wake() go through that queue and notify those that may go on. A
 * thread-local chain of OutputTurn objects tells which work is exempt from waiting. That work can
 * take the count past the budget, so the sums here allow for it.
 */
#include "memory_account.h"

#include <algorithm>
#include <limits>

namespace {

MemoryAccount& unlimited() {
  static MemoryAccount account(std::numeric_limits<std::size_t>::max(), 0);
  return account;
}

std::atomic<MemoryAccount*> in_use{nullptr};

// Only a pointer: nothing to destroy as a thread ends.
thread_local const OutputTurn* turn_here = nullptr;

}  // namespace

// The cap keeps a small budget usable: 16 MiB leaves a reserve of 2 MiB, not the default 4 MiB.
MemoryAccount::MemoryAccount(std::size_t budget, std::size_t reserve)
    : budget_(budget), reserve_(std::min(reserve, budget / 8)) {}

std::size_t MemoryAccount::block_bytes() const {
  return std::clamp<std::size_t>(budget_ / 256, std::size_t{64} << 10, std::size_t{1} << 20);
}

std::size_t MemoryAccount::drawn() const {
  const std::lock_guard lock(mutex_);
  return drawn_;
}

std::size_t MemoryAccount::peak() const {
  const std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t MemoryAccount::available() const {
  const std::lock_guard lock(mutex_);
  const std::size_t open = budget_ - reserve_;
  // Exempt draws can push drawn_ past this bound, where the unsigned subtraction would wrap round
  // to a huge number.
  return drawn_ < open ? open - drawn_ : 0;
}

std::size_t MemoryAccount::left() const {
  const std::lock_guard lock(mutex_);
  return drawn_ < budget_ ? budget_ - drawn_ : 0;
}

bool MemoryAccount::has_room(std::size_t bytes, bool first) const {
  if (first) return true;
  const std::size_t open = budget_ - reserve_;
  // Subtracting, rather than adding bytes to drawn_, cannot overflow on a huge request.
  return drawn_ <= open && bytes <= open - drawn_;
}

bool MemoryAccount::may_go_on(Waiter& waiter) const {
  if (has_room(waiter.bytes, OutputTurn::never_waits(waiter.turn))) return true;
  // Runs with mutex_ held, perhaps on another thread than the waiter's, so stop() must not call
  // this account's locking methods.
  waiter.stopped = waiter.stop != nullptr && *waiter.stop && (*waiter.stop)();
  return waiter.stopped;
}

void MemoryAccount::tell_waiters() {
  for (Waiter* waiter : waiters_)
    if (may_go_on(*waiter)) waiter->told.notify_one();
}

bool MemoryAccount::draw(std::size_t bytes, const std::function<bool()>& stop) {
  std::unique_lock lock(mutex_);
  if (!has_room(bytes, OutputTurn::never_waits())) {
    // The turn is stored because the thread that later checks this waiter has a different
    // turn_here.
    Waiter waiter{{}, bytes, OutputTurn::here(), &stop};
    waiters_.push_back(&waiter);
    // Counted before the turn is looked at again (in may_go_on), as wake()
    // moves the turn on before it looks at the count: one of the two sees
    // the other's change (both in the one order of all such operations).
    waiting_.fetch_add(1);
    waiter.told.wait(lock, [&] { return may_go_on(waiter); });
    waiting_.fetch_sub(1);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    if (waiter.stopped) return false;
  }
  drawn_ += bytes;
  peak_ = std::max(peak_, drawn_);
  return true;
}

bool MemoryAccount::try_draw(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  // Passing false keeps even exempt work out of the reserve here.
  if (!has_room(bytes, false)) return false;
  drawn_ += bytes;
  peak_ = std::max(peak_, drawn_);
  return true;
}

void MemoryAccount::give(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  drawn_ -= std::min(bytes, drawn_);
  if (!waiters_.empty()) tell_waiters();
}

void MemoryAccount::wake() {
  if (waiting_.load() == 0) return;
  const std::lock_guard lock(mutex_);
  tell_waiters();
}

std::size_t MemoryAccount::threads_for(std::size_t each, std::size_t most) const {
  // With 10 MiB available and 3 MiB each, this gives 3 threads, if `most` allows.
  const std::size_t can = each == 0 ? most : available() / each;
  return std::clamp<std::size_t>(can, 1, std::max<std::size_t>(most, 1));
}

MemoryAccount& MemoryAccount::current() {
  MemoryAccount* const account = in_use.load(std::memory_order_acquire);
  return account != nullptr ? *account : unlimited();
}

MemoryAccount::Use::Use(MemoryAccount& account)
    : before_(in_use.exchange(&account, std::memory_order_acq_rel)) {}

MemoryAccount::Use::~Use() { in_use.store(before_, std::memory_order_release); }

void MemoryAccount::Held::set(std::size_t bytes) {
  if (account_ == nullptr) return;
  if (bytes > bytes_) {
    account_->draw(bytes - bytes_);
  } else if (bytes < bytes_) {
    account_->give(bytes_ - bytes);
  }
  bytes_ = bytes;
}

// Turns on a thread nest: each must end there, in reverse order, for before_ to restore the right
// one.
OutputTurn::OutputTurn(std::size_t index, const std::atomic<std::size_t>& handed,
                       const std::atomic<bool>& ending, const OutputTurn* outer)
    : index_(index), handed_(&handed), ending_(&ending), outer_(outer), before_(turn_here) {
  turn_here = this;
}

OutputTurn::~OutputTurn() { turn_here = before_; }

const OutputTurn* OutputTurn::here() { return turn_here; }

bool OutputTurn::first() {
  for (const OutputTurn* turn = turn_here; turn != nullptr; turn = turn->outer_)
    if (turn->handed_->load(std::memory_order_acquire) != turn->index_) return false;
  return true;
}

bool OutputTurn::never_waits() { return never_waits(turn_here); }

// Unlike first(), a level that is ending counts as passed, though the levels outside it are still
// checked.
bool OutputTurn::never_waits(const OutputTurn* turn) {
  for (; turn != nullptr; turn = turn->outer_)
    if (turn->handed_->load() != turn->index_ && !turn->ending_->load()) return false;
  return true;
}
