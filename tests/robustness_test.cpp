// Inputs far outside what the format expects: the program must still end
// with a result or the incomplete-input message, and never touch the input.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.h"

namespace {

const std::string kIncomplete = "A bemeneti fajl hianyos vagy hibas!";
const std::string kNotText = "A bemeneti fajl nem szovegfajl!";

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

struct Row {
  const char* name;
  std::string input;
  int status;
  std::string result;                 // what follows the copy of the input, when status is 0
  std::string message = kIncomplete;  // how standard output ends, when status is not 0
};

std::string deep_header() {
  return "join(R,S)\nR(" + repeated("(", 100000) + "a int" + repeated(")", 100000) + ")\n1\nS(b " +
         repeated("(", 100000) + "int" + repeated(")", 100000) + ")\n2\n";
}

std::string wide_input() {
  std::string header;
  for (int c = 0; c < 10000; ++c) header += (c ? ", c" : "c") + std::to_string(c) + " int";
  std::string row;
  for (int c = 0; c < 100000; ++c) row += (c ? "," : "") + std::to_string(c);
  return "join(R,S)\nR(" + header + ")\n" + row + "\nS(c0 int, d int)\n0,x\n";
}

std::string wide_result() {
  // The merge meets the common c0int first, then takes R's columns in R's
  // order, all of which sort before dint.
  std::string header = "result(c0 int";
  std::string row = "0";
  for (int c = 1; c < 10000; ++c) {
    header += ", c" + std::to_string(c) + " int";
    row += "," + std::to_string(c);
  }
  return header + ", d int)\n" + row + ",x\n";
}

TEST(RobustnessTest, PathologicalInputs) {
  const std::string big_word(50 << 20, 'w');
  const std::string high_bytes = "\x80\xff\xe9";
  const std::string nul(1, '\0');
  const Row rows[] = {
      {"headers nested 100,000 parentheses deep", deep_header(), 0,
       "result(" + repeated("(", 100000) + "aint" + repeated(")", 100000) + ", b" +
           repeated("(", 100000) + "int" + repeated(")", 100000) + ")\n1,2\n"},
      {"a single word of 50 MB", "join(R)\nR(a int)\n" + big_word + "\n", 0,
       "result(a int)\n" + big_word + "\n"},
      {"a row of 100,000 cells under 10,000 columns", wide_input(), 0, wide_result()},
      {"bytes above 127 everywhere",
       "join(R,S" + high_bytes + ")\nR(a" + high_bytes + " int, " + high_bytes + " char(2))\n" +
           high_bytes + "," + high_bytes + "\nS(a" + high_bytes + " int)\n" + high_bytes + "\n",
       0,
       "result(a" + high_bytes + " int, " + high_bytes + " char(2))\n" + high_bytes + "," +
           high_bytes + "\n"},
      {"NUL bytes in the query, headers and rows",
       "join(R" + nul + ")\nR(a" + nul + " int)\n" + nul + "\n", 3, "", kNotText},
      {"NUL bytes only", std::string(1000, '\0'), 3, "", kNotText},
      {"a query of 100,000 names and no tables", "join(" + repeated("R,", 99999) + "R)\n", 3, ""},
      {"a header that never closes", "join(R)\nR(a int" + repeated(" (", 1000), 3, ""},
  };
  for (const Row& row : rows) {
    const TempDir dir;
    write_file(dir / "in", row.input);
    const Outcome run = run_natjoin({(dir / "in").string(), (dir / "out").string()});
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(read_file(dir / "in"), row.input) << row.name;
    const std::string output = read_file(dir / "out");
    if (row.status != 0) {
      EXPECT_EQ(output, "") << row.name;
      EXPECT_TRUE(run.out.ends_with(row.message)) << row.name;
      continue;
    }
    // Compared piece by piece, so that a failure does not print 50 MB.
    const std::string copy = "\n" + row.input + "\n";
    EXPECT_EQ(output.size(), copy.size() + row.result.size()) << row.name;
    EXPECT_TRUE(output.compare(0, copy.size(), copy) == 0) << row.name;
    EXPECT_TRUE(output.compare(copy.size(), std::string::npos, row.result) == 0) << row.name;
  }
}

}  // namespace
