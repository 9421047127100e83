/*
 * Tests the reader from single words up to whole files: the query, its faults, headers, rows, and
 * rows cut into pieces. Most tests run a table of small texts and compare what comes out with
 * strings written by hand, since load() follows the same order throughout: the query first, then
 * as many tables as it names. The reader keeps state outside its Input, such as kar, so
 * reset_reader_state() runs before every call of beolvas(). Tables point into the bytes of their
 * Input, which therefore has to live as long as they are looked at. Other ways of reading, from a
 * survey and on several threads, have to give the same result as the plain one.
 */
#include "reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies the column headers into strings, so the result stays valid when the table's Input is
// gone.
std::vector<std::string> headers(const tabla& table) {
  std::vector<std::string> texts;
  for (std::size_t c = 0; c < table.oszlopok; ++c) texts.emplace_back(table.header(c));
  return texts;
}

// Takes exactly one value per column from each row, however many the text holds. In a table of
// three columns the row "7" comes back as "7" and two empty strings, and the fourth value of
// "1,2,3,4" does not appear.
Rows data_rows(const tabla& table) {
  const TableCells cells(table);
  Rows rows;
  for (std::size_t r = 0; r < cells.rows(); ++r) {
    rows.emplace_back();
    for (std::size_t c = 0; c < table.oszlopok; ++c)
      rows.back().emplace_back(cells.cell(r, c).text());
  }
  return rows;
}

// What reading a whole file the way the driver does gives.
struct Loaded {
  std::unique_ptr<Input> in;  // the bytes the tables point into
  // Empty when the query is cut off or names nothing; the tables are then not read at all.
  std::optional<std::vector<std::string>> nevek;
  // Empty also when the query was read but a header it needs is missing or cut off.
  std::optional<std::vector<tabla>> tables;
};

Loaded load(const std::string& text) {
  reset_reader_state();
  Loaded loaded;
  // The Input is on the heap, so it keeps its address when Loaded is moved, and the tables' views
  // into it stay valid.
  loaded.in = std::make_unique<Input>(text);
  loaded.nevek = beolvas(*loaded.in);
  // The number of names decides how many tables are read, so text behind the last table needed
  // cannot make the load fail.
  if (loaded.nevek) loaded.tables = read_tables(*loaded.in, loaded.nevek->size());
  return loaded;
}

TEST(InputTest, WordsMarkTheEndOnlyWhenTheyRunIntoIt) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> words;
    bool ended_after_last_word;
  } rows[] = {
      {"last word runs to the end", "ab  cd", {"ab", "cd"}, true},
      {"white space after the last word", "ab cd \n\n", {"ab", "cd"}, false},
      {"line ends of all kinds separate", "a\r\nb\tc\vd\fe", {"a", "b", "c", "d", "e"}, true},
      {"bytes from 128 up are no white space", "\x80\xff x", {"\x80\xff", "x"}, true},
  };
  for (const Row& row : rows) {
    Input in(row.text);
    std::vector<std::string> words;
    bool ended_after_last_word = false;
    while (const auto word = in.read_word()) {
      words.emplace_back(*word);
      // Overwritten after each word, so the loop leaves the value seen after the last one. In "ab
      // cd" the word "cd" runs into the end and marks it; in "ab cd \n\n" a blank stops the word
      // first, and the end is still unmarked.
      ended_after_last_word = in.ended();
    }
    EXPECT_EQ(words, row.words) << row.name;
    EXPECT_EQ(ended_after_last_word, row.ended_after_last_word) << row.name;
    // By now a read has failed, and that marks the end whatever stood behind the last word.
    EXPECT_TRUE(in.ended()) << row.name;
    EXPECT_FALSE(in.read_word()) << row.name;
  }
}

// Single characters are read past white space, and unlike a word, taking the very last byte does
// not mark the end. Only the next read, which finds nothing, does.
TEST(InputTest, CharacterReadsNeverMarkTheEndOnSuccess) {
  reset_reader_state();
  Input in(" a\n b");
  EXPECT_TRUE(in.read_char());
  EXPECT_EQ(kar, 'a');
  EXPECT_TRUE(in.read_char());
  EXPECT_EQ(kar, 'b');
  EXPECT_FALSE(in.ended());
  EXPECT_FALSE(in.read_char());
  // A failed read leaves the last character in kar.
  EXPECT_EQ(kar, 'b');
  EXPECT_TRUE(in.ended());
  EXPECT_FALSE(in.read_word());
}

TEST(InputTest, NulBytesAreKeptInWords) {
  // The length is given because a string made from the bare literal would stop at the NUL byte.
  Input in(std::string("a\0b c", 5));
  EXPECT_EQ(in.read_word(), std::string_view("a\0b", 3));
}

// The first five characters that are not white space are passed over whatever they are, so "xxxxx"
// serves as well as "join(". White space is dropped within names too, and an empty name behind the
// last comma is left out: "join(R,)" gives R alone.
TEST(BeolvasTest, Queries) {
  struct Row {
    const char* text;
    std::vector<std::string> nevek;
  } rows[] = {
      {"join(R,S)", {"R", "S"}},
      {" j o\ni n (\tR , S\r\n)", {"R", "S"}},
      {"join(R)", {"R"}},
      {"join(R,)", {"R"}},
      {"join(Rel1,Rel2,Rel3)", {"Rel1", "Rel2", "Rel3"}},
      {"xxxxxa,b,c,d,e,f,g,h,i,j,k)", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
  };
  for (const Row& row : rows) {
    reset_reader_state();
    Input in(row.text);
    EXPECT_EQ(beolvas(in), row.nevek) << row.text;
    // Reading stops on the closing parenthesis, which stays in kar.
    EXPECT_EQ(kar, ')') << row.text;
  }
}

// "join()" is complete, yet it fails like the cut-off queries, because a query without a name
// gives no list rather than an empty one.
TEST(BeolvasTest, QueriesThatEndTooEarlyOrNameNothing) {
  for (const char* text :
       {"", "  \n", "join", "join(", "join(R", "join(R,S", "join()", "join(R,"}) {
    reset_reader_state();
    Input in(text);
    EXPECT_EQ(beolvas(in), std::nullopt) << '"' << text << '"';
  }
}

// Where reading stops short, and what it says: the query's faults, a
// relation the query names that the file lacks, and headers cut off.
TEST(ReaderTest, FaultsSayWhereAndWhy) {
  const std::string cut_query = "the query is cut off: the file ends before its closing ')'";
  struct Row {
    std::string text;
    // Where the fault lies, in bytes from the start of the text: the first byte of a header that
    // is cut off, the ')' of a query without names, and otherwise the end of the text. In
    // "join(R)\n  R(a int,..." the header starts at 10, behind 8 bytes of query line and two
    // blanks.
    std::size_t offset;
    // A cut-off header is quoted up to its first line end, with "..." where the text goes on
    // behind that. "S(a int, b" runs to the end of the file and gets no dots.
    std::string what;
  } rows[] = {
      {"", 0, "the file holds no query: it begins with one such as join(R,S)"},
      {" \n\t", 3, "the file holds no query: it begins with one such as join(R,S)"},
      {"join", 4, "the query is cut off before its first name"},
      {"join(", 5, "the query is cut off before its first name"},
      {"join( )", 6, "the query names no relation"},
      {"join(R", 6, cut_query},
      {"join(R,\n", 8, cut_query},
      {"join(R,S\nR\n1\n", 13, cut_query},
      {"join(R)", 7, "relation 1 of the query is missing: the file ends after the query"},
      {"join(R)\n\n", 9, "relation 1 of the query is missing: the file ends after the query"},
      {"join(R)\n  R(a int,\n b int", 10,
       "the header of relation 1, \"R(a int,...\", is cut off: the file ends before its closing "
       "')'"},
      {"join(R)\nR(a int, b char(5)\n", 8,
       "the header of relation 1, \"R(a int, b char(5)...\", is cut off: the file ends before "
       "its closing ')'"},
      {"join(R,S)\nR(a int)\n1\n2", 22,
       "relation 2 of the query is missing: the file ends after relation 1"},
      {"join(R,S,T)\nR(a int)\nS(a int)\n1\n", 32,
       "relation 3 of the query is missing: the file ends after relation 2"},
      {"join(R,S)\nR(a int)\n1\nS(a int, b", 21,
       "the header of relation 2, \"S(a int, b\", is cut off: the file ends before its closing "
       "')'"},
      {"join(R,S)\nR(a int)\n1\nS(a int,\n b char(5\n)", 21,
       "the header of relation 2, \"S(a int,...\", is cut off: the file ends before its closing "
       "')'"},
  };
  for (const Row& row : rows) {
    reset_reader_state();
    Input in(row.text);
    Fault fault;
    const auto nevek = beolvas(in, &fault);
    // Without names the fault has already been filled in by beolvas(); with them, it has to come
    // from the tables.
    if (nevek) {
      EXPECT_FALSE(read_tables(in, nevek->size(), nullptr, &fault)) << row.text;
    }
    EXPECT_EQ(fault.offset, row.offset) << row.text;
    EXPECT_EQ(fault.what, row.what) << row.text;
  }
}

// White space is dropped inside a header, so "a int" is expected as "aint", but between values it
// ends the row: "1, 2" makes two rows, "1," and "2".
TEST(ReaderTest, Files) {
  struct Table {
    std::vector<std::string> headers;
    Rows rows;
  };
  struct Row {
    const char* name;
    const char* text;
    // After the first table, a header is known by a word that holds a '('. In "S (b int)" the S
    // therefore counts as one more row of the table before, and the header starts at the
    // parenthesis.
    std::vector<Table> tables;
  } rows[] = {
      {"two relations",
       "join(R, S)\nR(a int, b char(5))\n1,x\n2,y\nS(a int, c int)\n1,10\n1,11\n3,12\n",
       {{{"aint", "bchar(5)"}, {{"1", "x"}, {"2", "y"}}},
        {{"aint", "cint"}, {{"1", "10"}, {"1", "11"}, {"3", "12"}}}}},
      {"no final line end",
       "join(R,S)\nR(a int)\n1\nS(a int)\n1\n2",
       {{{"aint"}, {{"1"}}}, {{"aint"}, {{"1"}, {"2"}}}}},
      {"white space and blank lines after the last row",
       "join(R)\nR(a int)\n1\n2\n \n\n\t",
       {{{"aint"}, {{"1"}, {"2"}}}}},
      {"first header with white space everywhere",
       "join(R)\n R ( a\nint , b char ( 5 ) )\n1,x",
       {{{"aint", "bchar(5)"}, {{"1", "x"}}}}},
      {"a comma inside nested parentheses splits the column",
       "join(T)\nT(x decimal(10,2))\n1,5",
       {{{"xdecimal(10", "2)"}, {{"1", "5"}}}}},
      {"short, empty, leading and trailing values",
       "join(R)\nR(a int,b int,c int)\n1,,3\n7\n,5\n5,\n1,2,3,4",
       {{{"aint", "bint", "cint"},
         {{"1", "", "3"}, {"7", "", ""}, {"", "5", ""}, {"5", "", ""}, {"1", "2", "3"}}}}},
      {"white space inside a row splits it",
       "join(R)\nR(a int,b int)\n1, 2",
       {{{"aint", "bint"}, {{"1", ""}, {"2", ""}}}}},
      {"header directly followed by the next header",
       "join(R,S)\nR(a int)\nS(b int)\n1",
       {{{"aint"}, {}}, {{"bint"}, {{"1"}}}}},
      {"header last in the file",
       "join(R,S)\nR(a int)\n1\nS(b int)",
       {{{"aint"}, {{"1"}}}, {{"bint"}, {}}}},
      {"header last in the file with a line end",
       "join(R,S)\nR(a int)\n1\nS(b int)\n",
       {{{"aint"}, {{"1"}}}, {{"bint"}, {}}}},
      {"a blank between a later name and its parenthesis",
       "join(R,S)\nR(a int)\n1\nS (b int)\n2",
       {{{"aint"}, {{"1"}, {"S"}}}, {{"bint"}, {{"2"}}}}},
      {"more tables than the query names",
       "join(R)\nR(a int)\n1\nS(b int)\n2\n",
       {{{"aint"}, {{"1"}}}}},
      {"a cut-off table beyond the query is not needed",
       "join(R)\nR(a int)\n1\nS(b",
       {{{"aint"}, {{"1"}}}}},
      {"a later header balanced within its first word",
       "join(R,S)\nR(a int)\n1\nS(bint)",
       {{{"aint"}, {{"1"}}}, {{"bint"}, {}}}},
      {"a ',' behind a later header's balancing ')' at the end of the file",
       "join(R,S)\nR(a int)\n1\nS(xint),",
       {{{"aint"}, {{"1"}}}, {{"xint", ""}, {}}}},
      {"a ',' behind the balancing ')' in a later header's first word",
       "join(R,S)\nR(a int)\n1\nS(x),y int)\n2,3\n",
       {{{"aint"}, {{"1"}}}, {{"x", ""}, {{"2", "3"}}}}},
      {"a later header's first word holds its balancing ')' and more",
       "join(R,S)\nR(a int)\n1\nS(x)y int)\n2,3\n",
       {{{"aint"}, {{"1"}}}, {{"x"}, {{"2"}}}}},
      {"CRLF line ends",
       "join(R,S)\r\nR(a int)\r\n1\r\nS(a int)\r\n1\r\n",
       {{{"aint"}, {{"1"}}}, {{"aint"}, {{"1"}}}}},
      {"header with no columns", "join(R)\nR()\n1", {{{""}, {{"1"}}}}},
  };
  for (const Row& row : rows) {
    const Loaded loaded = load(row.text);
    ASSERT_TRUE(loaded.tables) << row.name;
    // Has to stop the test on a mismatch, because the loop below indexes the loaded tables by the
    // expected count.
    ASSERT_EQ(loaded.tables->size(), row.tables.size()) << row.name;
    for (std::size_t t = 0; t < row.tables.size(); ++t) {
      const tabla& table = (*loaded.tables)[t];
      EXPECT_EQ(headers(table), row.tables[t].headers) << row.name << ", table " << t + 1;
      EXPECT_EQ(data_rows(table), row.tables[t].rows) << row.name << ", table " << t + 1;
      // The table's own row count is checked apart from the rows that TableCells finds.
      EXPECT_EQ(table.data_rows(), row.tables[t].rows.size()) << row.name << ", table " << t + 1;
    }
  }
}

TEST(ReaderTest, FilesMissingANeededHeader) {
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"the input ends before the first header", "join(R)\n"},
      {"the input ends inside the first header", "join(R)\nR(a int, b char(5)"},
      {"the first header has no parenthesis", "join(R)\nR a int"},
      {"fewer tables than names", "join(R,S)\nR(a int)\n1\n2\n"},
      {"fewer tables than names, no row either", "join(R,S)\nR(a int)\n"},
      {"a later header cut off", "join(R,S)\nR(a int)\n1\nS(b int, c char(3)"},
      {"a later header cut off in its first word", "join(R,S)\nR(a int)\n1\nS(b"},
      {"a later header whose first word opens two levels", "join(R,S)\nR(a int)\n1\nS((b int)\n"},
  };
  for (const Row& row : rows) {
    const Loaded loaded = load(row.text);
    // The query is good in every row, so the failure can only come from the headers.
    EXPECT_TRUE(loaded.nevek) << row.name;
    EXPECT_FALSE(loaded.tables) << row.name;
  }
}

// What reading a text with its rows left as text gives: each table's
// header, where its rows lie in the text and how many there are, and where
// each header starts; or that it cannot be read.
struct AsText {
  bool read = false;
  std::vector<std::vector<std::string>> headers;
  // Offsets rather than pointers, so that results from two Inputs with different buffers can be
  // compared.
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // offset and size
  std::vector<std::size_t> counts;
  // Filled by read_tables() itself, so whatever it holds after a failed read is compared as well.
  std::vector<std::size_t> header_starts;
  bool operator==(const AsText&) const = default;
};

AsText read_as_text(Input& in) {
  reset_reader_state();
  AsText as_text;
  const auto nevek = beolvas(in);
  if (!nevek) return as_text;
  const auto tables = read_tables(in, nevek->size(), nullptr, nullptr, &as_text.header_starts);
  if (!tables) return as_text;
  as_text.read = true;
  for (const tabla& table : *tables) {
    as_text.headers.push_back(headers(table));
    as_text.rows.emplace_back(table.adat.data() - in.bytes().data(), table.adat.size());
    as_text.counts.push_back(table.data_rows());
  }
  return as_text;
}

TEST(ReaderTest, SurveyedTextReadsAsTheReaderReadsIt) {
  // Pieces of a few bytes put their edges inside words, headers, white
  // space and the query; each text reads the same from its survey at every
  // size, and the survey finds exactly the NUL bytes there are.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"two relations",
       "join(R, S)\nR(a int, b char(5))\n1,x\n2,y\nS(a int, c int)\n1,10\n1,11\n3,12\n"},
      {"no final line end", "join(R,S)\nR(a int)\n1\nS(a int)\n1\n2"},
      {"blank lines, runs of white space and CRLF",
       "join(R,S)\r\nR(a int)\r\n\r\n1  22\t333\n\n\n \v\f4444\r\nS(a int)\r\n1\r\n"},
      {"a row right behind the header's ')'", "join(R)\nR(a int)1,2 3\n4"},
      {"a header right behind the header", "join(R,S)\nR(a int)\nS(b int)\n1"},
      {"the header last in the file", "join(R,S)\nR(a int)\n1\nS(b int)"},
      {"a blank between a later name and its parenthesis", "join(R,S)\nR(a int)\n1\nS (b int)\n2"},
      {"a later header's first word holds more than its name",
       "join(R,S)\nR(a int)\n1\nS(x)y int)\n2,3\n"},
      {"a later header cut off", "join(R,S)\nR(a int)\n1\nS(b int, c char(3)"},
      {"fewer tables than names", "join(R,S)\nR(a int)\n1\n2\n"},
      {"more tables than names", "join(R)\nR(a int)\n1\nS(b int)\n2\n"},
      {"three tables of long rows",
       "join(A,B,C)\nA(k int,v char(20))\n101,abcdefghijklmnopq\n102,rstuvwxyzabcdefgh\n"
       "B(k int)\n101\n103\n105\nC(k int,w int)\n101,1\n"},
      {"a NUL byte in a row", std::string("join(R)\nR(a int)\n1\n2") + '\0' + "3\n4\n"},
      {"a NUL byte at the end", std::string("join(R)\nR(a int)\n1\n") + '\0'},
      {"rows over many blocks of a piece",
       [] {
         // Rows of 6 to 10 bytes, about 389,000 bytes in all.
         std::string text = "join(R,S)\nR(a int,b char(3))\n";
         for (int row = 0; row < 40000; ++row) text += std::to_string(row) + ",abc\n";
         return text + "S(a int)\n1\n2\n";
       }()},
  };
  for (const Row& row : rows) {
    // The text is followed in memory by white space, as a mapped input is.
    const std::string padded = row.text + "\n";
    const std::string_view text(padded.data(), row.text.size());
    // The plain reading, without a survey, sets what each piece size below has to match.
    Input held(text);
    const AsText expected = read_as_text(held);
    // The largest size exceeds every text here, so a single piece can hold the whole text, while
    // size 1 puts an edge between any two bytes.
    for (const std::size_t piece : {1, 2, 3, 5, 8, 13, 64, 1 << 20}) {
      TextSurvey survey(text, piece);
      bool nul = false;
      // The call stands in front of the ||. The other way round, a NUL byte found in one piece
      // would skip the call for all later ones and leave them without a survey.
      for (std::size_t p = 0; p < survey.pieces(); ++p) nul = survey.survey(p) || nul;
      EXPECT_EQ(nul, row.text.find('\0') != std::string::npos)
          << row.name << ", pieces of " << piece;
      // Made only after every piece has been surveyed, since reading draws on the finished survey.
      Input in(text, Input::Borrowed{}, &survey);
      EXPECT_TRUE(read_as_text(in) == expected) << row.name << ", pieces of " << piece;
    }
  }
}

// Complete means that a parenthesis was opened and all that were opened are closed: "S((bint)"
// opens two and closes one, and "1,x" opens none.
TEST(ReaderTest, HeaderComplete) {
  struct Row {
    const char* text;
    bool complete;
  } rows[] = {
      {"R(aint)", true}, {"R(aint,bchar(5))", true},
      {"S(b", false},    {"S((bint)", false},
      {"1,x", false},    {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(header_complete(row.text), row.complete) << row.text;
}

TEST(ScanTest, FindsTheFirstEndAsAByteAtATimeDoes) {
  // Bytes next to the kinds' bytes, on both sides of the word-wide tests:
  // control bytes that are no white space, '!' (0x21), '+' and '-' beside
  // ',', bytes from 128 up, and each that may follow a borrow.
  static constexpr char kBytes[] = "ab,,  \t\n\v\f\r\x00\x01\x08\x0e\x1f!+-\x80\xa0\xac\xff";
  // The bytes include a NUL, so the length comes from the array, less its terminator.
  const std::string alphabet(kBytes, sizeof kBytes - 1);
  // A fixed seed gives the same texts in every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(1 + random() % 40, 'x');
    for (char& c : text)
      if (random() % 3 == 0) c = alphabet[random() % alphabet.size()];
    // What follows the text: some end of a cell, as rows always have.
    const std::string padded = text + "\n";
    const char* const begin = padded.data();
    // Tries every start with every end, the empty range at the very end included.
    for (std::size_t start = 0; start <= text.size(); ++start)
      for (std::size_t end = start; end <= text.size(); ++end) {
        const char* word = begin + start;
        while (word < begin + end && !kWhiteSpace[static_cast<unsigned char>(*word)]) ++word;
        EXPECT_EQ(word_end(begin + start, begin + end) - begin, word - begin) << round;
        // This loop has no bound: the line feed behind the text stops it at the latest. A cell may
        // thus end past the given end, where a word may not. For "abc,d" with the range 0 to 2,
        // the word ends at 2 and the cell at the comma, 3.
        const char* cell = begin + start;
        while (!kCellEnd[static_cast<unsigned char>(*cell)]) ++cell;
        EXPECT_EQ(cell_end(begin + start, begin + end) - begin, cell - begin) << round;
      }
  }
}

TEST(ReaderTest, RowsCountedOnManyThreadsAsOnOne) {
  // Megabytes of rows of every shape, counted in pieces on four threads,
  // against the same input split by hand.
  std::mt19937 random(5);
  std::string text = "join(R,S)\nR(a int, b int, c int)\n";
  Rows expected;
  while (text.size() < (5u << 20)) {
    // One to five values for three columns, so rows come out short, exact and too long.
    std::vector<std::string> values(1 + random() % 5);
    for (std::string& value : values)
      if (random() % 4 != 0) value = std::to_string(random() % 100000);
    std::string row;
    for (std::size_t v = 0; v < values.size(); ++v) row += (v ? "," : "") + values[v];
    // Only a single empty value gives an empty row; two empty values give ",", which is a word and
    // counts.
    if (row.empty()) continue;  // no word, no row
    // Done after the row's text is built: the text keeps its one to five values, while the
    // expected row is filled up with empty strings or cut to three.
    values.resize(3);
    expected.push_back(values);
    const char* separators[] = {"\n", " ", "\r\n", "\t\n\n"};
    text += row + separators[random() % 4];
  }
  text += "S(a int)\n1\n";
  set_thread_count(4);
  const Loaded loaded = load(text);
  // Set back before the ASSERT, which leaves the test when it fails and would otherwise pass the
  // four threads on to later tests.
  set_thread_count(0);
  ASSERT_TRUE(loaded.tables);
  EXPECT_EQ((*loaded.tables)[0].data_rows(), expected.size());
  EXPECT_TRUE(data_rows((*loaded.tables)[0]) == expected);
  // The header behind megabytes of rows must still be found, and its one row must not be counted
  // with the first table.
  EXPECT_EQ(data_rows((*loaded.tables)[1]), (Rows{{"1"}}));
}

TEST(ReaderTest, RowsAreCutIntoEvenPieces) {
  // Pieces cover the rows exactly, start between words, and none is much
  // longer than its share: a join cuts a small table into thousands of
  // pieces of a few rows each, where a remainder left to the last piece
  // would hold hundreds.
  struct Case {
    std::size_t rows;
    std::size_t count;
  };
  // The last case asks for more pieces than there are rows. A piece that is not empty starts at
  // the text's start or at one of its three line feeds, so at least 46 of the 50 are empty, and
  // they still have to be returned.
  for (const Case c : {Case{100, 30}, Case{6324, 3367}, Case{10, 1}, Case{3, 50}}) {
    std::string text;
    for (std::size_t r = 0; r < c.rows; ++r) text += std::to_string(r * 7919 % 100000) + ",1\n";
    const std::vector<std::string_view> pieces = cut_rows(text, c.count);
    ASSERT_EQ(pieces.size(), c.count);
    std::string joined;
    for (std::string_view piece : pieces) {
      // A cut falls in front of a line feed, which then opens the next piece. The test for an
      // empty piece comes first because front() needs a byte to refer to.
      EXPECT_TRUE(piece.empty() || piece.front() == '\n' || &piece.front() == text.data());
      // The longest row, such as "95028,1\n", has 8 bytes, so a piece may exceed its share by
      // little more than one row. For 3 rows in 50 pieces the share is 19 / 50 = 0, and the limit
      // is 9 bytes.
      EXPECT_LE(piece.size(), text.size() / c.count + 9) << c.rows << " rows in " << c.count;
      joined += piece;
    }
    // Put together in order, the pieces give the text again, so no byte is lost, repeated or
    // moved.
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
