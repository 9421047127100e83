// The progress line as a person sees it: the built program run in a
// terminal (tmux) on a job that lasts a few seconds, the screen read while it
// runs and after it ends; and nothing of it where standard error is a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "program.h"

namespace {

// Two relations without a common column: rows × rows result rows.
std::string product(int rows) {
  std::string text = "join(R,S)\nR(a int)\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(10000000 + i) + "\n";
  text += "S(b int)\n";
  for (int i = 0; i < rows; ++i) text += std::to_string(20000000 + i) + "\n";
  return text;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, read);
    pclose(pipe);
  }
  return out;
}

// A tmux server of the test's own, with one window running a command. Each
// has a socket of its own: a server that is still going away must not meet
// the next one.
class Terminal {
 public:
  explicit Terminal(const std::string& command)
      : tmux_("tmux -L natjoin-test-" + std::to_string(getpid()) + "-" + std::to_string(++made_) +
              " -f /dev/null ") {
    started_ =
        std::system((tmux_ + "new-session -d -x 160 -y 40 '" + command + "; sleep 600'").c_str()) ==
        0;
  }
  bool started() const { return started_; }
  ~Terminal() { std::system((tmux_ + "kill-server 2>/dev/null").c_str()); }
  std::string screen() const { return output_of(tmux_ + "capture-pane -p"); }

 private:
  static inline int made_ = 0;
  std::string tmux_;
  bool started_;
};

bool has_tmux() { return std::system("command -v tmux > /dev/null 2>&1") == 0; }

TEST(TerminalTest, ALongRunShowsItsProgressAndErasesIt) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  const TempDir dir;
  // Larger inputs until a run lasts long enough to be seen: how long a run
  // takes depends on the build and the machine.
  for (int rows = 4000; rows <= 64000; rows *= 2) {
    write_file(dir / "in.txt", product(rows));
    const Terminal terminal(std::string(NATJOIN_PATH) + " " + (dir / "in.txt").string() +
                            " /dev/null < /dev/null; echo natjoin-status=$?");
    ASSERT_TRUE(terminal.started());
    std::string during;
    std::string after;
    std::string last;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string screen = terminal.screen();
      last = screen;
      if (screen.find("natjoin-status=") != std::string::npos) {
        after = screen;
        break;
      }
      // Every screen with a line is kept: a slow build may spend the last
      // ones on the last phase, and the phases looked for come before it.
      if (screen.find("natjoin: ") != std::string::npos) during += screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(after, "") << "the run did not end; the screen:\n" << last;
    if (during.empty()) continue;  // over too soon to be seen
    EXPECT_NE(during.find("\nR\nS\n\nnatjoin: "), std::string::npos) << during;
    if (during.find("joining 2 relations, ") == std::string::npos) {
      // Only a budget too small for the join sends it through temporary
      // files (a budget of a megabyte may still fit it).
      EXPECT_NE(std::getenv("NATJOIN_MEMORY"), nullptr) << during;
      EXPECT_NE(during.find("natjoin: join 1 of 1, "), std::string::npos) << during;
    } else {
      EXPECT_NE(during.find("% of rows, "), std::string::npos) << during;
      EXPECT_NE(during.find(" MB written, "), std::string::npos) << during;
    }
    // The line is gone; what stays is the listing and the status.
    EXPECT_EQ(after.find("natjoin: "), std::string::npos) << after;
    EXPECT_NE(after.find("\nR\nS\n\nnatjoin-status=0\n"), std::string::npos) << after;
    return;
  }
  FAIL() << "no run lasted long enough to show its progress";
}

// An input that is slow to come (here a pipe that pauses) shows the line
// before the relations' names are known, and the line is erased before they
// are listed.
TEST(TerminalTest, ASlowInputShowsItsReadingBeforeTheListing) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  const TempDir dir;
  const Terminal terminal("{ printf \"join(R,S)\\nR(a int)\\n1\\n\"; sleep 4; "
                          "printf \"S(a int)\\n1\\n\"; } | " +
                          std::string(NATJOIN_PATH) + " /dev/stdin " +
                          (dir / "out.txt").string() + "; echo natjoin-status=$?");
  ASSERT_TRUE(terminal.started());
  std::string during;
  std::string after;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string screen = terminal.screen();
    if (screen.find("natjoin-status=") != std::string::npos) {
      after = screen;
      break;
    }
    // The first screen with a line: the one drawn while the input comes
    // (a later one, after the listing, may follow).
    if (during.empty() && screen.find("natjoin: ") != std::string::npos) during = screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(during.find("natjoin: reading, 0 MB read, 0:0"), std::string::npos) << during;
  EXPECT_EQ(during.find("\nR\nS\n"), std::string::npos) << during;
  EXPECT_EQ(after.find("natjoin: "), std::string::npos) << after;
  EXPECT_NE(after.find("\nR\nS\n\nnatjoin-status=0\n"), std::string::npos) << after;
  EXPECT_EQ(read_file(dir / "out.txt"), "\njoin(R,S)\nR(a int)\n1\nS(a int)\n1\n\nresult(a int)\n1\n");
}

TEST(TerminalTest, NothingGoesToAStandardErrorThatIsNoTerminal) {
  const TempDir dir;
  // Larger inputs until a run lasts long enough to have shown the line on a
  // terminal.
  for (int rows = 4000; rows <= 64000; rows *= 2) {
    write_file(dir / "in.txt", product(rows));
    const std::string command = std::string(NATJOIN_PATH) + " " + (dir / "in.txt").string() +
                                " /dev/null < /dev/null > " + (dir / "stdout").string() + " 2> " +
                                (dir / "stderr").string();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(dir / "stderr"), "") << rows;
    EXPECT_EQ(read_file(dir / "stdout"), "\nR\nS\n\n") << rows;
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1500)) return;
  }
  FAIL() << "no run lasted long enough";
}

// An input with two slips: a row split by a blank, and a common column that
// the merge writes twice because a header is out of order.
const char* const kSlips = "join(R,S)\nR(b int, a int)\n1,2 3,4\nS(a int)\n2\n";
const char* const kSlipLines[] = {
    ":2:1: warning: The result has the column a int twice: R's header lists b int before a int, "
    "which is not ascending order of name and type, so the merge of the two column lists never "
    "meets the two copies of a int (from R and from S) and writes each.\n",
    ":3:5: warning: White space splits this line into more than one row: a row's values hold no "
    "white space, so this starts a row of its own.\n",
};

TEST(TerminalTest, WarningsGoToATerminalAsCompilersGiveThem) {
  if (!has_tmux()) GTEST_SKIP() << "tmux is not installed";
  const TempDir dir;
  write_file(dir / "in.txt", kSlips);
  for (const char* setting : {"", "NATJOIN_WARNINGS=0 "}) {
    const Terminal terminal(std::string(setting) + NATJOIN_PATH + " " + (dir / "in.txt").string() +
                            " " + (dir / "out.txt").string() +
                            " < /dev/null; echo natjoin-status=$?");
    ASSERT_TRUE(terminal.started());
    std::string screen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up &&
           screen.find("natjoin-status=") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      screen = terminal.screen();
    }
    // The screen wraps long lines: the start of each is looked for.
    const std::string first =
        "natjoin: " + (dir / "in.txt").string() + ":3:5: warning: White space";
    if (*setting == '\0') {
      EXPECT_NE(screen.find(first), std::string::npos) << screen;
    } else {
      EXPECT_EQ(screen.find("warning:"), std::string::npos) << screen;
    }
    EXPECT_NE(screen.find("natjoin-status=0"), std::string::npos) << setting << screen;
  }
}

TEST(TerminalTest, WarningsAreToldWhereAsked) {
  const TempDir dir;
  std::string many = "join(R)\nR(a int)\n";
  for (int i = 0; i < 30; ++i) many += "x" + std::to_string(i) + "\n";
  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += ":" + std::to_string(3 + i) + ":1: warning: x" + std::to_string(i) +
              " is not a whole number, but the column a is an int.\n";
  // Over 4 MiB: the rows, each with a slip, are not looked over, the headers are.
  std::string large = "join(R,S)\nR(b int, a int)\n";
  while (large.size() <= (std::size_t{4} << 20)) large += "1,2 3,4\n";
  large += "S(a int)\n2\n";
  struct Row {
    const char* name;
    const std::string input;
    const char* setting;  // NATJOIN_WARNINGS, or none
    std::string told;     // each line after the path
  };
  const Row rows[] = {
      {"asked for", kSlips, "1", std::string(kSlipLines[0]) + kSlipLines[1]},
      {"not asked for, no terminal", kSlips, nullptr, ""},
      {"refused", kSlips, "0", ""},
      {"at most 20", many, "1", twenty},
      {"a large input, its headers only", large, "1", kSlipLines[0]},
  };
  for (const Row& row : rows) {
    write_file(dir / "in.txt", row.input);
    const std::string path = (dir / "in.txt").string();
    const std::string command =
        std::string(row.setting ? std::string("NATJOIN_WARNINGS=") + row.setting + " "
                                : "env -u NATJOIN_WARNINGS ") +
        NATJOIN_PATH + " " + path + " " + (dir / "out.txt").string() + " < /dev/null > " +
        (dir / "stdout").string() + " 2> " + (dir / "stderr").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << row.name;
    std::string expected;
    for (std::size_t at = 0; at < row.told.size();) {
      const std::size_t end = row.told.find('\n', at) + 1;
      expected += "natjoin: " + path + row.told.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(read_file(dir / "stderr"), expected) << row.name;
    // The output and the listing are the same whether warnings are told.
    const std::string quiet = std::string("NATJOIN_WARNINGS=0 ") + NATJOIN_PATH + " " + path + " " +
                              (dir / "quiet.txt").string() + " < /dev/null > /dev/null";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << row.name;
    EXPECT_EQ(read_file(dir / "out.txt"), read_file(dir / "quiet.txt")) << row.name;
    EXPECT_EQ(read_file(dir / "stdout"), row.input == many ? "\nR\n\n" : "\nR\nS\n\n") << row.name;
  }
}

}  // namespace
