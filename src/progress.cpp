/*
 * Turns the counts that a run's working code reports into one status line on the terminal. The
 * reporting methods store their numbers in atomics without taking the mutex, so a report does not
 * wait for the drawing. A separate thread in show wakes at intervals, has line build the text and
 * writes it; doing picks the wording by phase. The same counters hold bytes, rows or parts in
 * turn, so the phase decides what they mean. The mutex covers the stop flag, which stop sets
 * before it wakes and joins the thread.
 */
#include "progress.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "os.h"

namespace {

// The line appears once the run has lasted this long, and is redrawn this
// often.
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(200);

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

double percent(std::size_t done, std::size_t total) {
  // Nothing to do counts as done: a total of 0 gives 100 without a division, and a count past the
  // total is held at 100. 50 of 200 gives 25.
  if (total == 0 || done >= total) return 100.0;
  return 100.0 * static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

Progress::Progress(Clock::time_point started, std::function<void()> stepped)
    : started_(started), stepped_(std::move(stepped)) {
  // Without a terminal painter_ stays empty, while reports still update the counters and call
  // stepped_.
  if (!os::error_is_terminal()) return;
  try {
    painter_ = std::thread([this] { show(); });
  } catch (const std::system_error&) {
    // No thread, no progress line; the run itself goes on.
  }
}

Progress::~Progress() { stop(); }

void Progress::observe() {
  if (stepped_) stepped_();
}

void Progress::stop() {
  {
    // Set under the mutex, so that the painter cannot find the flag unset, miss the notification
    // and then go to sleep.
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  // Lets the painter finish, its last erase included, before stop returns. A second call, as from
  // the destructor after an explicit stop, finds nothing left to join.
  if (painter_.joinable()) painter_.join();
}

void Progress::reading(std::size_t bytes) {
  total_ = bytes;
  done_ = 0;
  // The phase is stored last: a painter that loads it from this store also sees the total and the
  // zeroed count, though it loads those relaxed.
  phase_ = Phase::kReading;
  observe();
}

void Progress::read(std::size_t done) {
  // Relaxed order is enough, as the count is only displayed and guards no other data.
  done_.store(done, std::memory_order_relaxed);
  observe();
}

void Progress::decoding() {
  phase_ = Phase::kDecoding;
  observe();
}

void Progress::checking(std::size_t bytes) {
  total_ = bytes;
  done_ = 0;
  phase_ = Phase::kChecking;
  observe();
}

void Progress::checked(std::size_t done) {
  done_.store(done, std::memory_order_relaxed);
  observe();
}

void Progress::indexing(std::size_t relation, std::size_t relations) {
  relation_ = relation;
  relations_ = relations;
  phase_ = Phase::kIndexing;
  observe();
}

void Progress::joining(std::size_t relations, std::size_t rows) {
  relations_ = relations;
  total_ = rows;
  done_ = 0;
  phase_ = Phase::kJoining;
  observe();
}

void Progress::joined(std::size_t rows) {
  // Takes the rows done since the last report, not a running total as read and checked do, so
  // several threads can add at once without losing any.
  done_.fetch_add(rows, std::memory_order_relaxed);
  observe();
}

void Progress::written(std::size_t bytes) {
  written_.store(bytes, std::memory_order_relaxed);
  observe();
}

// Stores only the numbers and leaves the phase as it is. They stay until the next call, and a
// steps_ above 0 is what makes joining_in_memory count in joins of the chain.
void Progress::leg(std::size_t step, std::size_t steps) {
  step_ = step;
  steps_ = steps;
}

void Progress::spilling(std::size_t step, std::size_t steps) {
  leg(step, steps);
  total_ = 0;
  done_ = 0;
  phase_ = Phase::kSpilling;
  observe();
}

void Progress::spilled(std::size_t done, std::size_t bytes) {
  total_.store(bytes, std::memory_order_relaxed);
  done_.store(done, std::memory_order_relaxed);
  observe();
}

void Progress::joining_part(std::size_t part, std::size_t parts) {
  // The relation counters are reused here for the part and the number of parts;
  // joining_through_files reads them back as such.
  relation_ = part;
  relations_ = parts;
  phase_ = Phase::kJoiningPart;
  observe();
}

void Progress::merging() {
  phase_ = Phase::kMerging;
  observe();
}

void Progress::finishing() {
  phase_ = Phase::kFinishing;
  observe();
}

std::string Progress::line(Clock::duration elapsed) const {
  // The cast drops the fraction, and minutes do not roll over into hours: 125.9 seconds show as
  // 2:05, 3700 seconds as 61:40.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const long long minutes = static_cast<long long>(seconds / 60);
  const int rest = static_cast<int>(seconds % 60);
  char text[160];
  std::snprintf(text, sizeof text, "natjoin: %s, %lld:%02d", doing(phase_.load()).c_str(), minutes,
                rest);
  return text;
}

std::string Progress::doing(Phase phase) const {
  switch (phase) {
    case Phase::kReading:
    case Phase::kDecoding:
    case Phase::kChecking:
      return taking_input(phase);
    case Phase::kIndexing:
    case Phase::kJoining:
      return joining_in_memory(phase);
    case Phase::kSpilling:
    case Phase::kJoiningPart:
    case Phase::kMerging:
      return joining_through_files(phase);
    // Leaves the switch for the text below, which needs only the bytes written.
    case Phase::kFinishing:
      break;
  }
  char text[160];
  std::snprintf(text, sizeof text, "writing, %.0f MB written",
                megabytes(written_.load(std::memory_order_relaxed)));
  return text;
}

std::string Progress::taking_input(Phase phase) const {
  const std::size_t done = done_.load(std::memory_order_relaxed);
  const std::size_t total = total_.load(std::memory_order_relaxed);
  if (phase == Phase::kDecoding) return "decoding UTF-16";
  char text[160];
  if (phase == Phase::kChecking) {
    std::snprintf(text, sizeof text, "checking %.0f%% of %.0f MB", percent(done, total),
                  megabytes(total));
  } else if (total == 0) {
    std::snprintf(text, sizeof text, "reading, %.0f MB read", megabytes(done));
  } else {
    std::snprintf(text, sizeof text, "reading %.0f%% of %.0f MB", percent(done, total),
                  megabytes(total));
  }
  return text;
}

std::string Progress::joining_in_memory(Phase phase) const {
  const std::size_t done = done_.load(std::memory_order_relaxed);
  const std::size_t total = total_.load(std::memory_order_relaxed);
  const std::size_t written = written_.load(std::memory_order_relaxed);
  // Set where the chain is joined in legs.
  const std::size_t step = step_.load();
  const std::size_t steps = steps_.load();
  char text[160];
  // In a leg that starts at join 3, relation 2 is shown as join 3 and relation 4 as join 5.
  if (phase == Phase::kIndexing && steps > 0) {
    // Relation 2 of a leg is joined in by its first join.
    std::snprintf(text, sizeof text, "join %zu of %zu, indexing", step + relation_.load() - 2,
                  steps);
  } else if (phase == Phase::kIndexing) {
    std::snprintf(text, sizeof text, "indexing relation %zu of %zu", relation_.load(),
                  relations_.load());
  } else if (steps > 0) {
    // One pass over n relations makes n - 1 joins: from step 3, two relations give "join 3" and
    // four give "joins 3 to 5".
    const std::size_t last = step + relations_.load() - 2;
    char joins[48];
    if (last == step) {
      std::snprintf(joins, sizeof joins, "join %zu", step);
    } else {
      std::snprintf(joins, sizeof joins, "joins %zu to %zu", step, last);
    }
    std::snprintf(text, sizeof text,
                  "%s of %zu, joining in memory, %.0f%% of rows, %.0f MB written", joins, steps,
                  percent(done, total), megabytes(written));
  } else {
    std::snprintf(text, sizeof text, "joining %zu relation%s, %.0f%% of rows, %.0f MB written",
                  relations_.load(), relations_.load() == 1 ? "" : "s", percent(done, total),
                  megabytes(written));
  }
  return text;
}

std::string Progress::joining_through_files(Phase phase) const {
  const std::size_t step = step_.load();
  const std::size_t steps = steps_.load();
  char text[160];
  if (phase == Phase::kSpilling) {
    const std::size_t done = done_.load(std::memory_order_relaxed);
    const std::size_t total = total_.load(std::memory_order_relaxed);
    // percent would call a total of 0 finished, but here it means that spilled has not reported a
    // size yet.
    std::snprintf(text, sizeof text, "join %zu of %zu, spilling %.0f%%", step, steps,
                  total == 0 ? 0.0 : percent(done, total));
  } else if (phase == Phase::kJoiningPart) {
    std::snprintf(text, sizeof text, "join %zu of %zu, joining part %zu of %zu", step, steps,
                  relation_.load(), relations_.load());
  } else {
    std::snprintf(text, sizeof text, "join %zu of %zu, merging, %.0f MB written", step, steps,
                  megabytes(written_.load(std::memory_order_relaxed)));
  }
  return text;
}

void Progress::show() {
  std::unique_lock lock(mutex_);
  const auto first = started_ + kQuiet;
  // The wait returns the flag, so a run stopped before the quiet time is up draws nothing.
  if (!stopping_.wait_until(lock, first, [this] { return stopped_; })) {
    // A thread that ends the process has the console to itself.
    while (!stopped_ && !os::exit_claimed()) {
      // Carriage return, the line, and erase to the end of the line.
      char drawn[192];
      // The line has at most 159 characters, so with the carriage return, the three bytes of the
      // erase sequence and the terminator it fits, and the erase is not cut off.
      std::snprintf(drawn, sizeof drawn, "\r%s\x1b[K", line(Clock::now() - started_).c_str());
      os::write(os::Stream::kError, drawn);
      drawn_ = true;
      // Releases the mutex while it waits, which lets stop set the flag, and ends early once it is
      // set.
      stopping_.wait_for(lock, kRedraw, [this] { return stopped_; });
    }
  }
  if (drawn_ && !os::exit_claimed()) os::write(os::Stream::kError, "\r\x1b[K");
}
