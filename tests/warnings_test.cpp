/*
 * Feeds small inputs with known slips through the reader and compares the warnings found with the
 * exact texts and places expected. The query is read first, then the tables from the same Input,
 * and find_warnings gets the bytes, the names, the tables and where the headers start. A table of
 * cases drives it, with inputs that must give no warning among them.
 */
#include "warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader.h"

namespace {

// The warnings of an input read as the page reads it, as "line:column: what".
std::vector<std::string> warnings_of(const std::string& text) {
  // The reader keeps state between inputs and the cases run one after another in one process, so
  // it is reset before each.
  reset_reader_state();
  Input in(text);
  const auto nevek = beolvas(in);
  // A marker that equals no case's expected list, so an input whose query cannot be read fails its
  // case.
  if (!nevek) return {"no query"};
  std::vector<std::size_t> header_starts;
  auto tables = read_tables(in, nevek->size(), nullptr, nullptr, &header_starts);
  // The optional must hold a value before it is dereferenced below; when the tables cannot be
  // read, the warnings rest on the bytes, the names and the header starts.
  if (!tables) tables.emplace();
  std::vector<std::string> shown;
  for (const Warning& warning :
       find_warnings(in.bytes(), *nevek, *tables, header_starts, /*most=*/100))
    shown.push_back(std::to_string(warning.place.line) + ":" +
                    std::to_string(warning.place.column) + ": " + warning.what);
  return shown;
}

struct Case {
  const char* name;
  std::string input;
  // In the order find_warnings gives them, which counts even where two share a place, as the two
  // at 2:1 do.
  std::vector<std::string> expected;
};

// In the row "1, 2" the blank makes two rows. The first, "1,", has two values, the second one
// empty, and is not warned of; the "2" at column 4 has one value of two, hence two warnings at
// 3:4. In the query without its ')', white space is dropped while the name is read on to the next
// ')', which turns S, the line end and "R(a int" into "SR(aint". The last case is out of order
// too, but b heads both lists, so its copies meet and nothing is told.
TEST(WarningsTest, SlipsTheFormatAllows) {
  const Case cases[] = {
      {"clean", "join(R,S)\nR(a int, b char(3))\n1,xyz\n-2,\nS(a int)\n1\n", {}},
      {"clean with CRLF and accents", "join(R)\r\nR(a char(2))\r\nőű\r\n", {}},
      {"space inside a row",
       "join(R)\nR(a int, b int)\n1, 2\n",
       {"3:4: White space splits this line into more than one row: a row's values hold no "
        "white space, so this starts a row of its own.",
        "3:4: This row has 1 value, but R has 2 columns: the missing ones are taken as empty."}},
      {"too few and too many values",
       "join(R)\nR(a int, b int)\n1\n1,2,3\n",
       {"3:1: This row has 1 value, but R has 2 columns: the missing ones are taken as empty.",
        "4:1: This row has 3 values, but R has 2 columns: the values beyond them are dropped."}},
      {"values that do not fit their type",
       "join(R)\nR(a int, b char(2))\nx1,abc\n+7,ab\n",
       {"3:1: x1 is not a whole number, but the column a is an int.",
        "3:4: abc is 3 characters long, longer than the column b's char(2)."}},
      {"a query name that is not the relation's",
       "join(R,X)\nR(a int)\n1\nS(a int)\n1\n",
       {"4:1: The query names X as relation 2, but this relation is S: relations are joined in "
        "the file's order, whatever the query calls them."}},
      {"a column named twice",
       "join(R)\nR(a int, a char(2))\n1,x\n",
       {"2:1: R's header names the column a twice: a join matches each of them on its own."}},
      {"a query without its ')'",
       "join(R,S\nR(a int)\n1\nS(a int)\n1\n",
       {"1:9: The query's ')' is missing here, so the lines after it are read as relation names "
        "up to the next ')': \"SR(aint\" is taken for a name."}},
      {"a common column written twice, the second header out of order",
       "join(R,S)\nR(a int)\n1\nS(b int, a int)\n2,1\n",
       {"4:1: The result has the column a int twice: S's header lists b int before a int, which "
        "is not ascending order of name and type, so the merge of the two column lists never "
        "meets the two copies of a int (from R and from S) and writes each."}},
      {"a common column written twice, an earlier header out of order",
       "join(Student,Enrolled,Course)\nStudent(sid int)\n1\nEnrolled(sid int, cid int)\n1,1\n"
       "Course(cid int)\n1\n",
       {"4:1: The result has the column cid int twice: Enrolled's header lists sid int before cid "
        "int, which is not ascending order of name and type, so the merge of the two column lists "
        "never meets the two copies of cid int (from the result so far and from Course) and "
        "writes each."}},
      {"a common column written twice, named twice",
       "join(R,S)\nR(a int, a int)\n1,1\nS(a int)\n1\n",
       {"2:1: R's header names the column a twice: a join matches each of them on its own.",
        "2:1: The result has the column a int twice: R's header names a int twice, so the merge "
        "of the two column lists never meets the two copies of a int (from R and from S) and "
        "writes each."}},
      {"out of order, but every copy meets",
       "join(R,S)\nR(b int, a int)\n1,2\nS(b int, c int)\n1,3\n",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(warnings_of(c.input), c.expected) << c.name;
}

}  // namespace
