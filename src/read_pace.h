#pragma once

// Two readers of one large text kept near each other. Under a memory cap
// the system's cache holds only the pages read last: where the copy of the
// input into the output and the cut of its tables into partitions sweep
// the text each at its own speed, every page is read from the disk twice.
// The copy leads (it writes to the disk, and is the slower); the cut
// follows it, reading no further ahead of it than the cache has room for.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

class ReadPace {
 public:
  // The pace of a leader reading `text` from its start: followers read at
  // most `lead` bytes past it. It is the pace in use while it lives.
  ReadPace(std::string_view text, std::size_t lead);
  ReadPace(const ReadPace&) = delete;
  ReadPace& operator=(const ReadPace&) = delete;
  ~ReadPace();

  // The leader has read the text up to `at`.
  void reached(const char* at);
  // The leader reads no more, done or failed: nobody waits from now on.
  void end();

  // Waits, where a pace is in use and `to` lies in its text, until its
  // leader has read to within its lead of `to`.
  static void follow(const char* to);

 private:
  void wait_for(const char* to);

  const char* begin_;
  const char* end_;
  std::size_t lead_;
  std::mutex mutex_;
  std::condition_variable moved_;
  const char* at_;
  bool ended_ = false;
};
