#pragma once

// How far a run has got, shown to a person watching it: one line on
// standard error, redrawn a few times a second once the run has lasted about
// a second, and erased when the run ends. It is shown only where standard
// error is a terminal; anything else (a file, a pipe) never sees a byte of
// it. The phases move the counters on from any thread; the line is drawn by
// a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "byte_sink.h"

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // Shows progress on standard error if it is a terminal, counting the
  // run's time from `started`. Calls `stepped`, if given, after every step
  // reported below, on the thread that reports it.
  explicit Progress(Clock::time_point started, std::function<void()> stepped = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // Erases the line, if one is shown, and shows no more.
  void stop();

  // Reading `bytes` of input (0 where the size is not known, as from a
  // pipe), of which `done` have been read.
  void reading(std::size_t bytes);
  void read(std::size_t done);
  // Turning an input of UTF-16 into UTF-8.
  void decoding();
  // Searching `bytes` of input that is not held in memory for NUL bytes,
  // of which `done` have been searched.
  void checking(std::size_t bytes);
  void checked(std::size_t done);
  // Indexing relation `relation` of `relations` (the second one on).
  void indexing(std::size_t relation, std::size_t relations);
  // Joining `relations` relations in one pass over the `rows` rows of the
  // first one.
  void joining(std::size_t relations, std::size_t rows);
  void joined(std::size_t rows);
  // A chain joined in legs: the joins that follow, made in one pass,
  // start at join `step` of `steps`, so that indexing and joining say
  // which joins of the chain they are.
  void leg(std::size_t step, std::size_t steps);
  // A join too large for memory, join `step` of `steps`: its rows spilled
  // into partitions on disk, the partitions joined one by one, and their
  // results merged back into order.
  void spilling(std::size_t step, std::size_t steps);
  // Of `bytes` of rows to cut into partitions, `done` are cut.
  void spilled(std::size_t done, std::size_t bytes);
  void joining_part(std::size_t part, std::size_t parts);
  void merging();
  // Bytes of output written so far; the last step puts the file in place.
  void written(std::size_t bytes);
  void finishing();

 private:
  enum class Phase {
    kReading,
    kDecoding,
    kChecking,
    kIndexing,
    kJoining,
    kSpilling,
    kJoiningPart,
    kMerging,
    kFinishing,
  };

  // Tells the caller's `stepped` of a step reported.
  void observe();
  // Draws the line until the run stops.
  void show();
  // The line as it stands after `elapsed`.
  std::string line(Clock::duration elapsed) const;
  // What the run is doing in `phase`, as the line says it before the time.
  std::string doing(Phase phase) const;
  // Of doing, the input being read, decoded or checked.
  std::string taking_input(Phase phase) const;
  // Of doing, a relation indexed or rows joined in memory, in the chain or in a leg.
  std::string joining_in_memory(Phase phase) const;
  // Of doing, a join through files: its rows spilled, a part joined, or the parts merged.
  std::string joining_through_files(Phase phase) const;

  const Clock::time_point started_;
  const std::function<void()> stepped_;
  std::atomic<Phase> phase_{Phase::kReading};
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<std::size_t> relation_{0};
  std::atomic<std::size_t> relations_{0};
  std::atomic<std::size_t> written_{0};
  std::atomic<std::size_t> step_{0};
  std::atomic<std::size_t> steps_{0};

  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  bool drawn_ = false;
  std::thread painter_;
};

// Passes the bytes on to `out` and counts them as written.
class CountedSink : public ByteSink {
 public:
  CountedSink(ByteSink& out, Progress& progress) : out_(out), progress_(progress) {}
  void write(std::string_view bytes) override {
    out_.write(bytes);
    total_ += bytes.size();
    progress_.written(total_);
  }

 private:
  ByteSink& out_;
  Progress& progress_;
  std::size_t total_ = 0;
};
