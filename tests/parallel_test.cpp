#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What a piece holds while it waits for its streams: counts how many such
// are alive, and the most that ever were.
struct Counted {
  std::size_t piece;
  std::atomic<int>& alive;
  std::atomic<int>& most;
  Counted(std::size_t p, std::atomic<int>& a, std::atomic<int>& m) : piece(p), alive(a), most(m) {
    const int now = ++alive;
    for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
    }
  }
  ~Counted() { --alive; }
};
using Held = std::unique_ptr<Counted>;

// Pieces cut on several threads, some slowly, each handed over to every
// stream: each stream takes every piece once, in order, and a piece is given
// back once all have, with no more pieces held or under way than allowed.
TEST(InTurnTest, EachStreamTakesThePiecesInOrderAndGivesThemBack) {
  struct Row {
    std::size_t pieces, streams, ahead, threads;
  } rows[] = {
      {1, 1, 1, 1}, {200, 5, 2, 8}, {500, 1, 3, 4}, {300, 17, 30, 15}, {100, 3, 1, 6},
  };
  for (const Row& row : rows) {
    std::atomic<int> alive{0}, most{0};
    std::vector<std::vector<std::size_t>> taken(row.streams);
    {
      InTurn<Held> turns(row.streams, row.ahead);
      const ThreadLimit limit(row.threads);
      ordered_parallel(
          row.pieces,
          [&](std::size_t i) {
            return turns.failing_together([&] {
              turns.start(i);
              Held held = std::make_unique<Counted>(i, alive, most);
              if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
              turns.hand_over(i, std::move(held),
                              [&](std::size_t s, const Held& h) { taken[s].push_back(h->piece); });
              return i;
            });
          },
          [](std::size_t) {});
      EXPECT_EQ(alive.load(), 0) << row.pieces << " pieces, " << row.streams << " streams";
    }
    EXPECT_LE(most.load(), static_cast<int>(row.ahead));
    for (std::size_t s = 0; s < row.streams; ++s) {
      ASSERT_EQ(taken[s].size(), row.pieces) << "stream " << s;
      for (std::size_t i = 0; i < row.pieces; ++i) EXPECT_EQ(taken[s][i], i) << "stream " << s;
    }
  }
}

// A failure, in a write or in making a piece, ends every piece, and none
// waits for a turn that will not come.
TEST(InTurnTest, AFailureEndsEveryPiece) {
  struct Row {
    const char* name;
    std::size_t failing_write, failing_make;
  } rows[] = {
      {"a write", 40, SIZE_MAX},
      {"a piece made", SIZE_MAX, 30},
      {"the first piece made", SIZE_MAX, 0},
  };
  for (const Row& row : rows) {
    std::atomic<int> alive{0}, most{0};
    InTurn<Held> turns(4, 6);
    const ThreadLimit limit(8);
    EXPECT_THROW(ordered_parallel(
                     200,
                     [&](std::size_t i) {
                       return turns.failing_together([&] {
                         turns.start(i);
                         if (i == row.failing_make) throw std::runtime_error("make");
                         turns.hand_over(i, std::make_unique<Counted>(i, alive, most),
                                         [&](std::size_t s, const Held& h) {
                                           if (s == 1 && h->piece == row.failing_write)
                                             throw std::runtime_error("write");
                                         });
                         return i;
                       });
                     },
                     [](std::size_t) {}),
                 std::runtime_error)
        << row.name;
  }
}

}  // namespace
