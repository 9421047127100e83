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

}  // namespace
