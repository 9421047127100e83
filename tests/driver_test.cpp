// The whole run in this process, watched step by step: an input that
// another program shortens at any step of a run, on any thread, ends it with
// the message for a missing input, and leaves the output empty and no
// temporary file behind.

#include "driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program.h"

namespace fs = std::filesystem;

namespace {

const std::string kInputNotFound = "A megadott bemeneti fajlt nem talalom!";
const std::string kListing = "\nR\nS\nT\n\n";

// Shortens the input to `keep` bytes at the `at`-th step of the run's
// progress (never where `at` is 0), and counts the steps.
class Shortener : public RunObserver {
 public:
  Shortener(fs::path input, std::size_t at, std::size_t keep)
      : input_(std::move(input)), at_(at), keep_(keep) {}
  void read(const ReadInput&) override {}
  void progressed() override {
    if (++steps_ == at_) fs::resize_file(input_, keep_);
  }
  std::size_t steps() const { return steps_; }

 private:
  const fs::path input_;
  const std::size_t at_;
  const std::size_t keep_;
  std::atomic<std::size_t> steps_{0};
};

struct ShortenedRun {
  int status;
  std::string out;    // standard output
  std::string err;    // standard error
  std::size_t steps;  // the steps a run that ended well saw
};

// Runs natjoin on `dir`/in and `dir`/out in a child process with the
// budget `memory`, an empty standard input, and a Shortener; what it tells
// goes to `scratch`.
ShortenedRun run_shortening(const TempDir& dir, const TempDir& scratch, const char* memory,
                            std::size_t at, std::size_t keep) {
  const fs::path out_path = scratch / "stdout";
  const fs::path err_path = scratch / "stderr";
  const fs::path steps_path = scratch / "steps";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setenv("NATJOIN_MEMORY", memory, 1);
    const int nothing = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(nothing, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::string input = (dir / "in").string();
    std::string output = (dir / "out").string();
    char name[] = "natjoin";
    char* argv[] = {name, input.data(), output.data(), nullptr};
    Shortener shortener(dir / "in", at, keep);
    const int status = run_natjoin(3, argv, &shortener);
    write_file(steps_path, std::to_string(shortener.steps()));
    _exit(status);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  ShortenedRun run{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status),
                   read_file(out_path), read_file(err_path), 0};
  if (run.status == 0) run.steps = std::stoul(read_file(steps_path));
  return run;
}

// A chain of three relations of about 1 MB, a result row for each row of
// R; the indexes of S and T fit in a budget of 1M.
std::string chain_input() {
  std::string text = "join(R,S,T)\nR(a int, b char(8))\n";
  for (int i = 0; i < 60000; ++i) text += std::to_string(i * 7919 % 2000) + ",rrrrrrrr\n";
  text += "S(a int, c int)\n";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + "," + std::to_string(i % 500) + "\n";
  text += "T(c int, d char(8))\n";
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",tttttttt\n";
  return text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(DriverTest, AnInputShortenedAtAnyStepEndsTheRunAsMissing) {
  const std::string input = chain_input();
  struct Row {
    const char* name;
    const char* memory;  // the input is larger than half of it, and so mapped
    std::size_t keep;    // the bytes left of the input
    bool in_place;       // the output, with a second name, is written in place
  } rows[] = {
      {"one pass, cut inside R", "1M", 1000, false},
      {"one pass, cut inside S", "1M", input.size() / 2, false},
      {"one pass, written in place", "1M", 1000, true},
      {"through files, cut inside R", "1", 1000, false},
      {"through files, cut inside S", "1", input.size() / 2, false},
      {"through files, written in place", "1", 1000, true},
  };
  const TempDir scratch;
  for (const Row& row : rows) {
    const TempDir dir;
    write_file(dir / "in", input);
    write_file(dir / "out", "old");
    if (row.in_place) fs::create_hard_link(dir / "out", scratch / "second-name");
    const ShortenedRun whole = run_shortening(dir, scratch, row.memory, 0, row.keep);
    ASSERT_EQ(whole.status, 0) << row.name;
    ASSERT_GT(whole.steps, 0u) << row.name;

    // The first steps one by one, then a spread to the last.
    std::vector<std::size_t> steps;
    for (std::size_t at = 1; at <= std::min<std::size_t>(whole.steps, 16); ++at)
      steps.push_back(at);
    for (std::size_t part = 1; part <= 8; ++part) steps.push_back(whole.steps * part / 8);
    for (std::size_t at : steps) {
      write_file(dir / "in", input);
      write_file(dir / "out", "old");
      const ShortenedRun run = run_shortening(dir, scratch, row.memory, at, row.keep);
      const std::string label = std::string(row.name) + ", step " + std::to_string(at);
      EXPECT_EQ(run.status, 2) << label << "\n" << run.err;
      // Cut while it is checked, the input has not been listed yet.
      if (run.out != kInputNotFound) {
        EXPECT_EQ(run.out, kListing + kInputNotFound) << label;
      }
      EXPECT_EQ(fs::file_size(dir / "out"), 0u) << label;
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in", "out"})) << label;
    }
    if (row.in_place) fs::remove(scratch / "second-name");
  }
}

}  // namespace
