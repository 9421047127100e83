// The output file as the built program leaves it: whole or empty when the
// run is interrupted, and what a private, linked or special output gets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "program.h"

namespace fs = std::filesystem;

namespace {

// Both relations have the column "a int" with the value 1 in it, so one pair of rows matches and
// the join gives the single row 1,2.
const std::string kInput = "join(R,S)\nR(a int)\n1\nS(a int, b int)\n1,2\n";
// A line end, the input unchanged, another line end, then the result. Since the input itself ends
// in a line end, a blank line stands before "result".
const std::string kOutput = "\n" + kInput + "\nresult(a int, b int)\n1,2\n";

// A set, because a directory is listed in no particular order and the tests compare the whole
// content of a folder at once.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// Two relations without a common column whose product is a few hundred
// megabytes of output.
std::string large_product() {
  // 5000 x 5000 pairs make 25,000,000 rows. Each number has six digits, so a row such as
  // "100000,200000" takes 14 bytes with its line end, 350 MB in all.
  std::string text = "join(R,S)\nR(a int)\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(100000 + i) + "\n";
  text += "S(b int)\n";
  for (int i = 0; i < 5000; ++i) text += std::to_string(200000 + i) + "\n";
  return text;
}

// Bytes the process has written so far, or -1 once it is gone.
long long bytes_written(pid_t pid) {
  // The lines here are pairs such as "wchar: 123", where wchar counts the bytes handed to write
  // calls, on disk or not. If the file cannot be opened, the first extraction fails and the result
  // is -1.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

TEST(OutputTest, AnInterruptedRunLeavesAnEmptyOutputAndNoStrayFile) {
  const std::string input = large_product();
  for (int signal : {SIGTERM, SIGKILL, SIGINT, SIGHUP}) {
    // A new folder for each signal, so that a file left behind by one run cannot show up in the
    // listing of the next.
    const TempDir dir;
    const auto in = dir / "in.txt";
    const auto out = dir / "out.txt";
    write_file(in, input);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(NATJOIN_PATH, NATJOIN_PATH, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers and
      // flushing the buffers it inherited from the test process; the parent then sees a normal
      // exit and fails at WIFSIGNALED.
      _exit(127);
    }
    // Wait until the result is being written: more than the copy of the
    // input has gone out.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    long long written = 0;
    // The input has 70,028 bytes, so the wait ends beyond 1,118,604 bytes written, a small part of
    // the 350 MB, which leaves the signal plenty of time to arrive during the run.
    while ((written = bytes_written(pid)) >= 0 &&
           written < static_cast<long long>(input.size()) + (1 << 20) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << signal << ": the run ended before it";
    // The run has to die of the signal itself: one that caught it and then exited with a code
    // would already fail the check above.
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(read_file(out), "") << "signal " << signal;
    std::set<std::string> names = names_in(dir.path());
    // SIGKILL cannot be caught: where the output's temporary file has to
    // have a name (no unnamed files on the system), it stays behind.
    if (signal == SIGKILL && !UNNAMED_TEMPORARY_FILES)
      std::erase_if(names, [](const std::string& name) { return name.starts_with(".natjoin-"); });
    EXPECT_EQ(names, (std::set<std::string>{"in.txt", "out.txt"})) << "signal " << signal;
    EXPECT_EQ(read_file(in), input) << "signal " << signal;
  }
}

TEST(OutputTest, WhatTheOutputPathKeeps) {
  struct Row {
    const char* name;
    // Prepares the folder; returns the output path to give.
    std::function<fs::path(const TempDir&)> setup;
    // Checks the folder after the run.
    std::function<void(const TempDir&)> check;
  } rows[] = {
      {"a private file keeps its mode",
       [](const TempDir& dir) {
         write_file(dir / "out.txt", "old");
         // Mode 0600, which a file newly created under a usual umask would not get.
         fs::permissions(dir / "out.txt", fs::perms::owner_read | fs::perms::owner_write);
         return dir / "out.txt";
       },
       [](const TempDir& dir) {
         EXPECT_EQ(fs::status(dir / "out.txt").permissions(),
                   fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_EQ(read_file(dir / "out.txt"), kOutput);
       }},
      {"an executable file keeps its mode",
       [](const TempDir& dir) {
         write_file(dir / "out.txt", "old");
         // Mode 0740: the execute bit cannot come from creating an ordinary file with 0666, so it
         // has to be carried over from the old one.
         fs::permissions(dir / "out.txt", fs::perms::owner_all | fs::perms::group_read);
         return dir / "out.txt";
       },
       [](const TempDir& dir) {
         EXPECT_EQ(fs::status(dir / "out.txt").permissions(),
                   fs::perms::owner_all | fs::perms::group_read);
       }},
      {"a symbolic link writes through to its target",
       [](const TempDir& dir) {
         fs::create_directory(dir / "elsewhere");
         write_file(dir / "elsewhere" / "target.txt", "old");
         fs::create_symlink(dir / "elsewhere" / "target.txt", dir / "out.txt");
         return dir / "out.txt";
       },
       [](const TempDir& dir) {
         // Replacing the link by a regular file would fail here, and a temporary file left beside
         // the target would fail the listing below.
         EXPECT_TRUE(fs::is_symlink(dir / "out.txt"));
         EXPECT_EQ(read_file(dir / "elsewhere" / "target.txt"), kOutput);
         EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{"target.txt"});
       }},
      {"a dangling symbolic link creates its target",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "target.txt", dir / "out.txt");
         return dir / "out.txt";
       },
       [](const TempDir& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "out.txt"));
         EXPECT_EQ(read_file(dir / "target.txt"), kOutput);
       }},
      {"a file with two names is written in place",
       [](const TempDir& dir) {
         write_file(dir / "out.txt", "old");
         fs::create_hard_link(dir / "out.txt", dir / "other-name.txt");
         // Both names lead to one file. Had a new file been moved onto out.txt, other-name.txt
         // would still read "old".
         return dir / "out.txt";
       },
       [](const TempDir& dir) { EXPECT_EQ(read_file(dir / "other-name.txt"), kOutput); }},
      {"/dev/null", [](const TempDir&) { return fs::path("/dev/null"); }, [](const TempDir&) {}},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    write_file(dir / "in.txt", kInput);
    const fs::path out = row.setup(dir);
    const Outcome run = run_natjoin({(dir / "in.txt").string(), out.string()});
    EXPECT_EQ(run.status, 0) << row.name;
    EXPECT_EQ(run.out, "\nR\nS\n\n") << row.name;
    // /dev/null reads back empty whatever was written to it, so there is no content to compare.
    if (out != "/dev/null") {
      EXPECT_EQ(read_file(out), kOutput) << row.name;
    }
    EXPECT_EQ(read_file(dir / "in.txt"), kInput) << row.name;
    // The checks in the row's function do not print the row's name; the trace adds it to their
    // failures.
    SCOPED_TRACE(row.name);
    row.check(dir);
  }
}

}  // namespace
