#include "writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "join.h"
#include "os.h"
#include "program.h"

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

// Keeps what is written in memory.
class Text : public ByteSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

TEST(KiirTest, WritesTheCopyAndTheResult) {
  const std::string row = "1,x\n";
  std::vector<tabla> inputs(1);
  inputs[0].set_header({"aint", "bchar(5)"});
  inputs[0].adat.emplace_back(row.data());
  inputs[0].adat.emplace_back(row.data() + 2);
  inputs[0].sorok = 2;
  Text out;
  kiir("in", out);
  ResultWriter result(out);
  join_chain(inputs, result);
  EXPECT_EQ(out.text, "\nin\nresult(a int, b char(5))\n1,x\n");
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
