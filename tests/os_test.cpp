// The operating system's side: reading the input whole, also when another
// program shortens it meanwhile, mapping it, and telling one file under two
// names.

#include "os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "parallel.h"
#include "program.h"

namespace fs = std::filesystem;

namespace {

// Letters from 'a' to 'w' that repeat every 23 bytes: a, h, o, v, f and so on. A piece put in the
// wrong place by a power of two shows up as a mismatch, and neither a zero byte nor a line feed
// ever occurs, which the mapping tests rely on.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 23);
  return bytes;
}

TEST(ReadFileTest, ReadsTheWholeFile) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t threads;
  } rows[] = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"a few kilobytes", 5000, 0},
      {"many pieces on one thread", (20 << 20) + 3, 1},
      {"many pieces on four threads", (20 << 20) + 3, 4},
  };
  const TempDir dir;
  for (const Row& row : rows) {
    // The count outlives the test, so it is set back to 0 after the loop.
    set_thread_count(row.threads);
    const std::string bytes = pattern(row.size);
    write_file(dir / "in", bytes);
    BigVector<char> read;
    // Keeps the last progress report, which must equal the full size. Starting at 0 lets the empty
    // file pass with or without a report.
    std::size_t reported = 0;
    EXPECT_EQ(
        os::read_file((dir / "in").string(), read, [&](std::size_t done) { reported = done; }),
        os::ReadResult::kRead)
        << row.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 20 MiB of text.
    EXPECT_TRUE(std::string_view(read.data(), read.size()) == bytes) << row.name;
    EXPECT_EQ(reported, row.size) << row.name;
  }
  set_thread_count(0);
}

TEST(ReadFileTest, WhatCannotBeRead) {
  const TempDir dir;
  BigVector<char> read;
  EXPECT_EQ(os::read_file((dir / "missing").string(), read), os::ReadResult::kCannotRead);
  EXPECT_EQ(os::read_file(dir.path().string(), read), os::ReadResult::kCannotRead);
  EXPECT_EQ(os::read_file("", read), os::ReadResult::kCannotRead);
}

// Another program shortens the file after its first piece has been read.
TEST(ReadFileTest, AFileShortenedWhileItIsReadIsReported) {
  const TempDir dir;
  const fs::path path = dir / "in";
  write_file(path, pattern(40 << 20));
  // With one thread the pieces are read in turn, so the cut in the callback comes before the later
  // ones.
  set_thread_count(1);
  BigVector<char> read;
  bool cut = false;
  const os::ReadResult result = os::read_file(path.string(), read, [&](std::size_t) {
    // From 40 MiB down to 1 MiB, so that pieces still to be read lie beyond the new end. `cut`
    // limits this to the first report.
    if (!cut) fs::resize_file(path, 1 << 20);
    cut = true;
  });
  set_thread_count(0);
  EXPECT_EQ(result, os::ReadResult::kShrank);
}

TEST(MappedFileTest, MapsTheBytesWithALineFeedBehind) {
  const TempDir dir;
  // Sizes that end inside a page and on a page's end, where the line feed
  // needs a page of its own.
  for (std::size_t size : {std::size_t{5}, std::size_t{4096}, std::size_t{65536 * 3 + 17}}) {
    write_file(dir / "in.txt", pattern(size));
    const os::MappedFile mapped((dir / "in.txt").string());
    if (!mapped.is_mapped()) {
      // Windows maps no file that fills its last page.
      EXPECT_EQ(size % 4096, 0u);
      continue;
    }
    EXPECT_EQ(mapped.bytes(), pattern(size)) << size;
    EXPECT_EQ(mapped.bytes().data()[size], '\n') << size;
    EXPECT_FALSE(mapped.changed()) << size;
  }
  EXPECT_FALSE(os::MappedFile((dir / "missing.txt").string()).is_mapped());
  write_file(dir / "empty.txt", "");
  EXPECT_FALSE(os::MappedFile((dir / "empty.txt").string()).is_mapped());
}

// A temporary file written behind, its pages read in ahead and let go in
// stretches that begin and end inside pages, past its end and backwards:
// it reads as written every time, also where a stretch is read again
// after it was let go.
TEST(MappedFileTest, ATemporaryFileReadInAndLetGoReadsAsWritten) {
  const TempDir dir;
  const std::string bytes = pattern((std::size_t{3} << 20) + 123);
  os::TempFile file(dir.path().string());
  ASSERT_TRUE(file.is_open());
  file.write_behind();
  for (std::size_t at = 0; at < bytes.size(); at += 100000)
    ASSERT_TRUE(file.write(std::string_view(bytes).substr(at, 100000)));
  ASSERT_TRUE(file.write("\n"));
  const os::MappedFile mapped(file);
  ASSERT_TRUE(mapped.is_mapped());
  const struct {
    std::size_t begin;
    std::size_t end;
  } stretches[] = {
      {0, 1},
      {1, 5000},
      {4096, 8192},
      {5000, 1 << 20},
      {bytes.size() - 10, bytes.size() + 5000},
      {9000, 100},
      {bytes.size() + 1, bytes.size() + 2},
      {0, bytes.size()},
  };
  for (const auto& stretch : stretches) {
    mapped.read_soon(stretch.begin, stretch.end);
    EXPECT_EQ(mapped.bytes(), bytes) << stretch.begin << ".." << stretch.end;
    mapped.done_with(stretch.begin, stretch.end);
    EXPECT_EQ(mapped.bytes(), bytes) << stretch.begin << ".." << stretch.end;
  }
}

#ifndef _WIN32
// Another program shortens the mapped file: touching a page it no longer
// holds, or reading past the zeros behind the cut in the page where it was
// cut, ends the process with the status given; the pages it still holds
// read as before.
TEST(MappedFileTest, AFileShortenedWhileMappedEndsTheProcessWhereItIsRead) {
  const std::size_t page = 4096;
  const std::size_t size = page * 4 + 100;
  struct Row {
    const char* name;
    std::size_t keep;  // the bytes the file keeps
    std::size_t read;  // where the text is read
  } rows[] = {
      {"a lost page", 100, page * 2},
      {"the last page, lost", page * 4, page * 4 + 50},
      {"behind the line feed, cut in the last page", page * 4 + 10, size + 1},
      {"in front of the bytes, cut in the first page", 10, 0},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    write_file(dir / "in.txt", pattern(size));
    EXPECT_EXIT(
        {
          os::end_on_lost_input("", 7);
          const os::MappedFile mapped((dir / "in.txt").string());
          fs::resize_file(dir / "in.txt", row.keep);
          EXPECT_TRUE(mapped.changed());
          EXPECT_EQ(mapped.bytes().substr(0, 5), pattern(5));
          // A scan forwards from the line feed, backwards from the start.
          const char* at = mapped.bytes().data() + std::min(row.read, size);
          if (row.read > size) {
            while (*++at == '\0') {
            }
          } else if (row.read == 0) {
            while (*--at == '\0') {
            }
          }
          std::fprintf(stderr, "read %d\n", *at);
        },
        testing::ExitedWithCode(7), "^$")
        << row.name;
  }
}
#endif

#ifdef __linux__
// The room made for open files holds them, and leaves none open.
TEST(OpenFilesTest, RoomIsMadeWithoutKeepingAFileOpen) {
  const auto open_now = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto table_size = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
    return 0ul;
  };
  const std::size_t wanted = std::min<std::size_t>(1000, os::open_files_limit());
  const auto before = open_now();
  os::reserve_open_files(wanted);
  EXPECT_EQ(open_now(), before);
  EXPECT_GE(table_size(), wanted);
}
#endif

TEST(SameFileTest, OneFileUnderEveryName) {
  const TempDir dir;
  write_file(dir / "in.txt", "x");
  // Same content as in.txt, so comparing bytes instead of identity would give the wrong answer.
  write_file(dir / "other.txt", "x");
  fs::create_hard_link(dir / "in.txt", dir / "hard.txt");
  // The path through sub/.. resolves only if the folder exists.
  fs::create_directory(dir / "sub");
  const std::string in = (dir / "in.txt").string();
  struct Row {
    std::string other;
    bool same;
  } rows[] = {
      {in, true},
      {(dir / "." / "in.txt").string(), true},
      {(dir / "sub" / ".." / "in.txt").string(), true},
      {(dir / "hard.txt").string(), true},
      {(dir / "other.txt").string(), false},
      {(dir / "missing.txt").string(), false},
      {dir.path().string(), false},
  };
  // A path that does not exist counts as a different file, not as an error.
  for (const Row& row : rows) EXPECT_EQ(os::same_file(in, row.other), row.same) << row.other;
}

}  // namespace
