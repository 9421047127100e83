#include "memory_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain_legs.h"
#include "join.h"
#include "parallel.h"
#include "program.h"
#include "relations.h"
#include "writer.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs the test on `threads` threads, and on the default again after.
class Threads {
 public:
  explicit Threads(std::size_t threads) { set_thread_count(threads); }
  ~Threads() { set_thread_count(0); }
};

TEST(MemoryAccountTest, DrawsAndGivesBack) {
  struct Row {
    const char* name;
    std::size_t budget;
    std::vector<long long> steps;  // a draw where positive, a give where negative
    std::size_t drawn;
    std::size_t peak;
    std::size_t available;
  };
  const Row rows[] = {
      {"nothing drawn", 16 * kMiB, {}, 0, 0, 14 * kMiB},
      {"drawn and given back", 16 * kMiB, {3, 5, -3}, 5 * kMiB, 8 * kMiB, 9 * kMiB},
      {"all but the reserve", 16 * kMiB, {14}, 14 * kMiB, 14 * kMiB, 0},
      {"a large budget keeps the reserve", 64 * kMiB, {60}, 60 * kMiB, 60 * kMiB, 0},
      {"given back more than drawn", 16 * kMiB, {1, -2}, 0, 1 * kMiB, 14 * kMiB},
  };
  for (const Row& row : rows) {
    MemoryAccount account(row.budget);
    for (const long long step : row.steps) {
      const std::size_t bytes = static_cast<std::size_t>(step < 0 ? -step : step) * kMiB;
      if (step > 0)
        EXPECT_TRUE(account.draw(bytes)) << row.name;
      else
        account.give(bytes);
    }
    EXPECT_EQ(account.drawn(), row.drawn) << row.name;
    EXPECT_EQ(account.peak(), row.peak) << row.name;
    EXPECT_EQ(account.available(), row.available) << row.name;
  }
}

TEST(MemoryAccountTest, ThreadsFollowWhatItCanGive) {
  struct Row {
    const char* name;
    std::size_t drawn;
    std::size_t each;
    std::size_t most;
    std::size_t threads;
  };
  const Row rows[] = {
      {"room for three", 0, 4 * kMiB, 15, 3},
      {"capped at the most", 0, 1 * kMiB, 4, 4},
      {"one at least", 14 * kMiB, 4 * kMiB, 15, 1},
      {"what is drawn counts", 4 * kMiB, 2 * kMiB, 15, 5},
  };
  for (const Row& row : rows) {
    MemoryAccount account(16 * kMiB);
    account.draw(row.drawn);
    EXPECT_EQ(account.threads_for(row.each, row.most), row.threads) << row.name;
  }
}

TEST(MemoryAccountTest, WaitsUntilGivenBackOrToldToStop) {
  MemoryAccount account(16 * kMiB);
  ASSERT_TRUE(account.try_draw(14 * kMiB));
  EXPECT_FALSE(account.try_draw(1));
  // Outside ordered work a thread is the output's own and never waits: a
  // thread inside a piece that is not the next one is needed to wait.
  std::atomic<bool> drew{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> stopped{false};
  const Threads threads(3);
  std::vector<int> order;
  ordered_parallel(
      3,
      [&](std::size_t i) {
        if (i == 1) {
          drew = account.draw(2 * kMiB);
        } else if (i == 2) {
          stopped = !account.draw(2 * kMiB, [&] { return stop.load(); });
        } else {
          // The piece the output waits for: the others wait for memory.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          EXPECT_FALSE(drew);
          EXPECT_FALSE(stopped);
          stop = true;
          account.wake();
          while (!stopped) std::this_thread::yield();
          account.give(4 * kMiB);
        }
        return static_cast<int>(i);
      },
      [&](int i) { order.push_back(i); });
  EXPECT_TRUE(drew);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(account.drawn(), 12 * kMiB);
}

// Pieces that each hold memory until they are handed back, more of them
// made ahead than the account has room for: the piece the output waits for
// always gets its memory, so the hand-back never stops, and where no piece
// draws more than the reserve (2 MiB of 16), the account's own peak stays
// within the budget.
TEST(MemoryAccountTest, OrderedWorkNeverDeadlocksAndKeepsToTheBudget) {
  for (const std::size_t threads : {1, 4, 15}) {
    const Threads using_threads(threads);
    MemoryAccount account(16 * kMiB);
    const MemoryAccount::Use use(account);
    std::size_t next = 0;
    ordered_parallel(
        400,
        [&](std::size_t i) {
          MemoryAccount::Held held(MemoryAccount::current(), kMiB);
          held.set(((i % 2) + 1) * kMiB);
          return std::make_pair(i, std::move(held));
        },
        [&](std::pair<std::size_t, MemoryAccount::Held> piece) { EXPECT_EQ(piece.first, next++); });
    EXPECT_EQ(next, 400u) << threads;
    EXPECT_EQ(account.drawn(), 0u) << threads;
    EXPECT_LE(account.peak(), 16 * kMiB) << threads;
  }
}

// The piece that is first may write to the output itself: one piece at a
// time is, in the pieces' order, also inside a piece laid out on workers
// of its own.
TEST(MemoryAccountTest, OnePieceAtATimeIsFirstInOrder) {
  const Threads threads(6);
  std::atomic<int> first_now{0};
  std::vector<std::size_t> firsts;
  const auto wait_to_be_first = [&](std::size_t number) {
    while (!OutputTurn::first()) std::this_thread::yield();
    EXPECT_EQ(++first_now, 1);
    firsts.push_back(number);
    --first_now;
  };
  ordered_parallel(
      40,
      [&](std::size_t i) {
        if (i % 10 == 5) {
          const OwnWorkers own;
          ordered_parallel(
              8,
              [&](std::size_t j) {
                wait_to_be_first(1000 * i + j);
                return j;
              },
              [](std::size_t) {});
        } else {
          wait_to_be_first(1000 * i);
        }
        return i;
      },
      [](std::size_t) {});
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < 40; ++i) {
    if (i % 10 == 5) {
      for (std::size_t j = 0; j < 8; ++j) expected.push_back(1000 * i + j);
    } else {
      expected.push_back(1000 * i);
    }
  }
  EXPECT_EQ(firsts, expected);
}

// A piece that fails ends the work: the pieces waiting for memory that
// nothing would give back go on.
TEST(MemoryAccountTest, AFailureEndsTheWaits) {
  const Threads threads(4);
  MemoryAccount account(16 * kMiB);
  const MemoryAccount::Use use(account);
  account.draw(14 * kMiB);
  EXPECT_THROW(ordered_parallel(
                   8,
                   [&](std::size_t i) {
                     if (i == 0) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                       throw std::runtime_error("failed");
                     }
                     MemoryAccount::Held held(account, kMiB);
                     return i;
                   },
                   [](std::size_t) {}),
               std::runtime_error);
}

std::string joined(const std::vector<Relation>& relations) { return joined_text(relations, "\n"); }

// Joined through files, or in legs, on `budget`.
std::string spilled(const std::vector<Relation>& relations, std::size_t budget,
                    const std::vector<JoinLeg>& legs) {
  const TempDir folder;
  return joined_in_legs(relations, legs, budget, folder.path().string(), 0, "\n");
}

// A join whose result is larger than the account, with a hot key, on many
// threads: its blocks wait for memory or go to the sink, the bytes are
// those without a limit, and the account's peak stays within its budget.
TEST(MemoryAccountTest, AJoinKeepsToItsAccountOnEveryCore) {
  Relation first{{"kint", "aint"}, {}};
  for (int i = 0; i < 200000; ++i)
    first.rows.push_back(std::to_string(i == 7 ? 0 : 1 + i % 40000) + ",1000000" +
                         std::to_string(i));
  Relation second{{"kint", "bint"}, {}};
  for (int i = 0; i < 100000; ++i)
    second.rows.push_back(std::to_string(i < 70000 ? 0 : i - 69999) + "," + std::to_string(i));
  const std::string unlimited = joined({first, second});
  ASSERT_GT(unlimited.size(), 4 * kMiB);
  for (const std::size_t threads : {1, 8}) {
    const Threads using_threads(threads);
    MemoryAccount account(4 * kMiB);
    const MemoryAccount::Use use(account);
    EXPECT_EQ(joined({first, second}), unlimited) << threads;
    EXPECT_EQ(account.drawn(), 0u) << threads;
    EXPECT_LE(account.peak(), 4 * kMiB) << threads;
    EXPECT_GT(account.peak(), 0u) << threads;
  }
}

// A chain joined through files and in legs under an account smaller
// than its result, with a hot key, on many threads: the same bytes, and the
// account's peak within its budget.
TEST(MemoryAccountTest, AJoinThroughFilesKeepsToItsAccount) {
  Relation first{{"kint", "aint"}, {}};
  for (int i = 0; i < 60000; ++i)
    first.rows.push_back(std::to_string(i == 7 ? 0 : 1 + i % 9000) + ",1000000" +
                         std::to_string(i));
  Relation second{{"kint", "bint"}, {}};
  for (int i = 0; i < 30000; ++i)
    second.rows.push_back(std::to_string(i < 20000 ? 0 : i - 19999) + "," + std::to_string(i));
  Relation third{{"bint", "cint"}, {}};
  for (int i = 0; i < 30000; ++i) third.rows.push_back(std::to_string(i) + "," + std::to_string(i));
  const std::vector<Relation> chain{first, second, third};
  const std::string unlimited = joined(chain);
  ASSERT_GT(unlimited.size(), 2 * kMiB);
  struct Row {
    const char* name;
    std::vector<JoinLeg> legs;
  };
  const Row rows[] = {
      {"every join through files", {}},
      {"through files, then in one pass", {{1, true}, {1, false}}},
      {"in one pass, then through files", {{1, false}, {1, true}}},
  };
  for (const Row& row : rows) {
    for (const std::size_t threads : {1, 8}) {
      const Threads using_threads(threads);
      MemoryAccount account(2 * kMiB);
      const MemoryAccount::Use use(account);
      EXPECT_EQ(spilled(chain, account.budget(), row.legs), unlimited) << row.name << threads;
      EXPECT_EQ(account.drawn(), 0u) << row.name << threads;
      EXPECT_LE(account.peak(), 2 * kMiB) << row.name << threads;
    }
  }
}

}  // namespace
