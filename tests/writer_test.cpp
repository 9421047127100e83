#include "writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "join.h"
#include "os.h"
#include "parallel.h"
#include "program.h"
#include "read_pace.h"
#include "text_sink.h"

namespace fs = std::filesystem;

namespace {

TEST(ColumnDefinitionTest, PutsTheBlankBack) {
  struct Row {
    const char* header_text;
    const char* definition;
  } rows[] = {
      {"aint", "a int"},
      {"bchar(5)", "b char(5)"},
      {"pricechar(10)", "price char(10)"},
      {"cchar(1)", "c char(1)"},
      {"int", " int"},
      {"xfloat", "xfl int"},
      {"mcharacter(6)", "mchara cter(6)"},
      {"xdecimal(10", "xde cimal(10"},
      {"2)", "2)"},
      {"xreal", "xreal"},
      {"c", "c"},
      {"x", "x"},
      {"t", "t"},
      {"at", "at"},
      {"", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(column_definition(row.header_text), row.definition) << row.header_text;
}

// On POSIX a line ends in "\n" and the copy keeps the input's bytes; on
// Windows in "\r\n", and the copy is made line by line in text mode.
TEST(KiirTest, WritesTheCopyAndTheResultWithTheLineEndsGiven) {
  struct Row {
    const char* name;
    std::string input;
    std::string line_end;
    std::string copy;
  } rows[] = {
      {"LF kept", "a\nb\n", "\n", "\na\nb\n\n"},
      {"CRLF kept", "a\r\nb\r\n", "\n", "\na\r\nb\r\n\n"},
      {"no final line end", "a\nb", "\n", "\na\nb\n"},
      {"empty", "", "\n", "\n\n"},
      {"LF to CRLF", "a\nb\n", "\r\n", "\r\na\r\nb\r\n\r\n"},
      {"CRLF stays CRLF", "a\r\nb\r\n", "\r\n", "\r\na\r\nb\r\n\r\n"},
      {"mixed", "a\r\nb\nc\r\n", "\r\n", "\r\na\r\nb\r\nc\r\n\r\n"},
      {"no final line end, CRLF", "a\r\nb", "\r\n", "\r\na\r\nb\r\n"},
      {"a CR without LF is kept", "a\rb\r\r\n", "\r\n", "\r\na\rb\r\r\n\r\n"},
      {"empty lines", "\n\r\n\n", "\r\n", "\r\n\r\n\r\n\r\n\r\n"},
      {"empty, CRLF", "", "\r\n", "\r\n\r\n"},
  };
  const std::string row = "1,x\n";
  for (const Row& r : rows) {
    std::vector<tabla> inputs(1);
    inputs[0].set_header({"aint", "bchar(5)"});
    inputs[0].set_rows(row, 1);
    Text out;
    kiir(r.input, out, r.line_end);
    ResultWriter result(out, r.line_end);
    join_chain(inputs, result);
    EXPECT_EQ(out.text, r.copy + "result(a int, b char(5))" + r.line_end + "1,x" + r.line_end)
        << r.name;
  }
}

// Cells that lie side by side in one text go out as one run of bytes; the
// rows below mix such runs with cells from elsewhere, so that a run that
// took in too much or too little shows.
TEST(ResultWriterTest, FormatsCellsWhereverTheyLie) {
  static const char text[] = "1,22,333 4,,5\n";
  const auto at = [](std::size_t offset) { return Cell(text + offset); };
  struct Row {
    const char* name;
    std::vector<Cell> cells;
    const char* line;
  } rows[] = {
      {"a whole row", {at(0), at(2), at(5)}, "1,22,333\n"},
      {"a row's first values", {at(0), at(2), at(12)}, "1,22,5\n"},
      {"values out of order", {at(5), at(2), at(0)}, "333,22,1\n"},
      {"a value twice", {at(2), at(2), at(5)}, "22,22,333\n"},
      {"across white space", {at(5), at(9), at(11)}, "333,4,\n"},
      {"empty values", {at(11), at(12), Cell()}, ",5,\n"},
      {"only empty values", {Cell(), Cell(), Cell()}, ",,\n"},
      {"a value cut short", {at(3), at(4), at(6)}, "2,,33\n"},
  };
  for (const Row& r : rows) {
    Text out;
    ResultWriter writer(out, "\n");
    writer.header({"aint", "bint", "cint"});
    std::unique_ptr<RowSink::Block> block = writer.block();
    block->row(r.cells.data());
    writer.add(std::move(block));
    EXPECT_EQ(out.text, std::string("result(a int, b int, c int)\n") + r.line) << r.name;
  }
}

// A block's rows fill chunks of a megabyte: many short rows fill several, a
// row longer than a chunk takes one of its own, and the next block, made
// from the chunks given back, starts empty.
TEST(ResultWriterTest, ABlockLargerThanAChunkComesOutWhole) {
  const std::string long_value(3 << 20, 'v');
  const std::string text = "12 " + long_value + " ";
  const Cell short_row[] = {Cell(text.data())};
  const Cell long_row[] = {Cell(text.data() + 3)};
  Text out;
  ResultWriter writer(out, "\r\n");
  writer.header({"aint"});
  std::string expected = "result(a int)\r\n";
  for (int b = 0; b < 2; ++b) {
    std::unique_ptr<RowSink::Block> block = writer.block();
    for (int row = 0; row < 600000; ++row) {
      block->row(row == 300000 ? long_row : short_row);
      expected += row == 300000 ? long_value + "\r\n" : "12\r\n";
    }
    writer.add(std::move(block));
  }
  EXPECT_TRUE(out.text == expected);
}

// Lines of more than a piece of the copy each, and many short ones.
TEST(KiirTest, ALargeInputIsCopiedWhole) {
  std::string input(3 << 20, 'x');
  input += "\r\n";
  for (int line = 0; line < 200000; ++line) input += "12,34\r\n";
  std::string expected = "\r\n" + std::string(3 << 20, 'x') + "\r\n";
  for (int line = 0; line < 200000; ++line) expected += "12,34\r\n";
  Text out;
  kiir(input, out, "\r\n");
  EXPECT_TRUE(out.text == expected + "\r\n");
}

// A copy goes out in pieces of a megabyte or so however large the input is,
// so that an output written behind (a mapped input's, under a control
// group that counts what waits to be written) is on the disk between them.
TEST(KiirTest, ALargeInputGoesOutInPieces) {
  class Largest : public ByteSink {
   public:
    void write(std::string_view bytes) override {
      largest = std::max(largest, bytes.size());
      total += bytes.size();
    }
    std::size_t largest = 0;
    std::size_t total = 0;
  };
  const std::string input(20 << 20, 'x');
  Largest out;
  kiir(input, out, "\n");
  EXPECT_EQ(out.total, input.size() + 2);
  EXPECT_LE(out.largest, std::size_t{1} << 20);
}

// The copy made on a thread of its own comes out whole and first, whatever
// is written behind it and when: small writes held, large ones waiting.
TEST(CopyFirstTest, TheCopyComesFirstOnAnyNumberOfThreads) {
  std::string input;
  for (int line = 0; line < 300000; ++line) input += "1234,5678\r\n";
  const std::string small = "result(a int)\n";
  const std::string large(1 << 20, 'y');
  for (std::size_t threads : {1, 4}) {
    set_thread_count(threads);
    for (std::string_view line_end : {"\n", "\r\n"}) {
      Text copied;
      kiir(input, copied, line_end);
      Text out;
      {
        CopyFirst copy(input, out, line_end);
        copy.write(small);
        copy.write(small);
        copy.write(large);
        copy.write(small);
        copy.finish();
      }
      EXPECT_TRUE(out.text == copied.text + small + small + large + small)
          << threads << " threads, line end of " << line_end.size();

      Text only;
      CopyFirst(input, only, line_end).finish();
      EXPECT_TRUE(only.text == copied.text) << threads << " threads, nothing behind";
    }
  }
  set_thread_count(0);
}

// A reader that follows the copy's pace goes no further ahead of it than
// the lead, and is let go once the copy ends, done or failed.
TEST(ReadPaceTest, AFollowerKeepsWithinTheLeadOfTheLeader) {
  using namespace std::chrono_literals;
  const std::string text(1000, 'x');
  const std::string other(1000, 'y');
  const char* const begin = text.data();
  {
    ReadPace pace(text, 100);
    // Within the lead, or in another text: at once.
    ReadPace::follow(begin + 100);
    ReadPace::follow(other.data() + 900);
    std::atomic<bool> done{false};
    std::thread follower([&] {
      ReadPace::follow(begin + 600);
      done = true;
    });
    pace.reached(begin + 400);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done) << "200 bytes past the lead";
    pace.reached(begin + 500);
    follower.join();
    EXPECT_TRUE(done);

    std::thread last([&] { ReadPace::follow(begin + 1000); });
    pace.end();
    last.join();
  }
  // No pace in use: at once.
  ReadPace::follow(begin + 1000);
}

// With a lead, the copy sets the pace of the text it copies while it runs,
// and what it writes is the same.
TEST(CopyFirstTest, TheCopyLeadsTheReadsOfItsInput) {
  std::string input;
  for (int line = 0; line < 300000; ++line) input += "1234,5678\n";
  set_thread_count(4);
  Text copied;
  kiir(input, copied, "\n");
  Text out;
  {
    CopyFirst copy(input, out, "\n", std::size_t{1} << 16);
    ReadPace::follow(input.data() + input.size());
    copy.finish();
  }
  EXPECT_TRUE(out.text == copied.text);
  set_thread_count(0);
}

TEST(OutputFileTest, FailsWhenTheFileCannotBeWritten) {
  for (const char* path : {"/dev/full", "/nonexistent-folder/out.txt"}) {
    os::OutputFile out(path);
    out.write("bytes");
    EXPECT_FALSE(out.commit()) << path;
  }
}

TEST(OutputFileTest, ReplacesTheFileWholeOnCommitOnly) {
  const TempDir dir;
  const auto path = dir / "out";
  write_file(path, "old");
  {
    os::OutputFile out(path.string());
    out.write("new");
    EXPECT_EQ(read_file(path), "old");
    ASSERT_TRUE(out.commit());
  }
  EXPECT_EQ(read_file(path), "new");
  {
    os::OutputFile dropped(path.string());
    dropped.write("never");
  }
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
