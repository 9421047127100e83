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
  if (total == 0 || done >= total) return 100.0;
  return 100.0 * static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

Progress::Progress(Clock::time_point started, std::function<void()> stepped)
    : started_(started), stepped_(std::move(stepped)) {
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
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (painter_.joinable()) painter_.join();
}

void Progress::reading(std::size_t bytes) {
  total_ = bytes;
  done_ = 0;
  phase_ = Phase::kReading;
  observe();
}

void Progress::read(std::size_t done) {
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
  done_.fetch_add(rows, std::memory_order_relaxed);
  observe();
}

void Progress::written(std::size_t bytes) {
  written_.store(bytes, std::memory_order_relaxed);
  observe();
}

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
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const long long minutes = static_cast<long long>(seconds / 60);
  const int rest = static_cast<int>(seconds % 60);
  const std::size_t done = done_.load(std::memory_order_relaxed);
  const std::size_t total = total_.load(std::memory_order_relaxed);
  const std::size_t written = written_.load(std::memory_order_relaxed);
  // Set where the chain is joined in legs.
  const std::size_t step = step_.load();
  const std::size_t steps = steps_.load();
  char text[160];
  switch (phase_.load()) {
    case Phase::kReading:
      if (total == 0) {
        std::snprintf(text, sizeof text, "natjoin: reading, %.0f MB read, %lld:%02d",
                      megabytes(done), minutes, rest);
      } else {
        std::snprintf(text, sizeof text, "natjoin: reading %.0f%% of %.0f MB, %lld:%02d",
                      percent(done, total), megabytes(total), minutes, rest);
      }
      break;
    case Phase::kDecoding:
      std::snprintf(text, sizeof text, "natjoin: decoding UTF-16, %lld:%02d", minutes, rest);
      break;
    case Phase::kChecking:
      std::snprintf(text, sizeof text, "natjoin: checking %.0f%% of %.0f MB, %lld:%02d",
                    percent(done, total), megabytes(total), minutes, rest);
      break;
    case Phase::kIndexing:
      if (steps > 0) {
        // Relation 2 of a leg is joined in by its first join.
        std::snprintf(text, sizeof text, "natjoin: join %zu of %zu, indexing, %lld:%02d",
                      step + relation_.load() - 2, steps, minutes, rest);
      } else {
        std::snprintf(text, sizeof text, "natjoin: indexing relation %zu of %zu, %lld:%02d",
                      relation_.load(), relations_.load(), minutes, rest);
      }
      break;
    case Phase::kJoining:
      if (steps > 0) {
        const std::size_t last = step + relations_.load() - 2;
        char joins[48];
        if (last == step) {
          std::snprintf(joins, sizeof joins, "join %zu", step);
        } else {
          std::snprintf(joins, sizeof joins, "joins %zu to %zu", step, last);
        }
        std::snprintf(text, sizeof text,
                      "natjoin: %s of %zu, joining in memory, %.0f%% of rows, %.0f MB written, "
                      "%lld:%02d",
                      joins, steps, percent(done, total), megabytes(written), minutes, rest);
      } else {
        std::snprintf(text, sizeof text,
                      "natjoin: joining %zu relation%s, %.0f%% of rows, %.0f MB written, %lld:%02d",
                      relations_.load(), relations_.load() == 1 ? "" : "s", percent(done, total),
                      megabytes(written), minutes, rest);
      }
      break;
    case Phase::kSpilling:
      std::snprintf(text, sizeof text, "natjoin: join %zu of %zu, spilling %.0f%%, %lld:%02d", step,
                    steps, total == 0 ? 0.0 : percent(done, total), minutes, rest);
      break;
    case Phase::kJoiningPart:
      std::snprintf(text, sizeof text,
                    "natjoin: join %zu of %zu, joining part %zu of %zu, %lld:%02d", step, steps,
                    relation_.load(), relations_.load(), minutes, rest);
      break;
    case Phase::kMerging:
      std::snprintf(text, sizeof text,
                    "natjoin: join %zu of %zu, merging, %.0f MB written, %lld:%02d", step, steps,
                    megabytes(written), minutes, rest);
      break;
    case Phase::kFinishing:
      std::snprintf(text, sizeof text, "natjoin: writing, %.0f MB written, %lld:%02d",
                    megabytes(written), minutes, rest);
      break;
  }
  return text;
}

void Progress::show() {
  std::unique_lock lock(mutex_);
  const auto first = started_ + kQuiet;
  if (!stopping_.wait_until(lock, first, [this] { return stopped_; })) {
    // A thread that ends the process has the console to itself.
    while (!stopped_ && !os::exit_claimed()) {
      // Carriage return, the line, and erase to the end of the line.
      char drawn[192];
      std::snprintf(drawn, sizeof drawn, "\r%s\x1b[K", line(Clock::now() - started_).c_str());
      os::write(os::Stream::kError, drawn);
      drawn_ = true;
      stopping_.wait_for(lock, kRedraw, [this] { return stopped_; });
    }
  }
  if (drawn_ && !os::exit_claimed()) os::write(os::Stream::kError, "\r\x1b[K");
}
