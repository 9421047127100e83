#include "writer.h"

#include <gtest/gtest.h>

#include "program.h"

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

TEST(KiirTest, FailsWhenTheFileCannotBeWritten) {
  std::vector<tabla> inputs(1);
  inputs[0].set_header({"aint"});
  EXPECT_FALSE(kiir("join(R)\n", "/dev/full", inputs));
  EXPECT_FALSE(kiir("join(R)\n", "/nonexistent-folder/out.txt", inputs));
}

TEST(KiirTest, WritesTheCopyAndTheResult) {
  const std::string row = "1,x\n";
  std::vector<tabla> inputs(1);
  inputs[0].set_header({"aint", "bchar(5)"});
  inputs[0].adat.emplace_back(row.data());
  inputs[0].adat.emplace_back(row.data() + 2);
  inputs[0].sorok = 2;
  const TempDir dir;
  ASSERT_TRUE(kiir("in", (dir / "out").c_str(), inputs));
  EXPECT_EQ(read_file(dir / "out"), "\nin\nresult(a int, b char(5))\n1,x\n");
}

}  // namespace
