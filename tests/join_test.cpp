#include "join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chain_rows.h"
#include "parallel.h"
#include "reader.h"
#include "relations.h"
#include "row_index.h"

namespace {

// Builds tables the way the reader does, keeping the row texts alive.
class Tables {
 public:
  tabla make(const Relation& relation) { return text_table(relation, texts_); }

 private:
  std::deque<std::string> texts_;
};

// Collects what a join hands over as a Relation.
class Collect : public RowSink {
 public:
  explicit Collect(Relation& relation) : relation_(relation) {}
  void header(const std::vector<std::string_view>& header_texts) override {
    relation_.header.assign(header_texts.begin(), header_texts.end());
  }
  std::unique_ptr<Block> block() override {
    return std::make_unique<Rows>(relation_.header.size());
  }
  void add(std::unique_ptr<Block> block) override {
    const Rows& rows = static_cast<const Rows&>(*block);
    relation_.rows.insert(relation_.rows.end(), rows.rows.begin(), rows.rows.end());
  }

 private:
  struct Rows : Block {
    explicit Rows(std::size_t columns) : columns(columns) {}
    void row(const Cell* cells) override {
      std::string row;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) row += ',';
        row += cells[c].text();
      }
      rows.push_back(row);
    }
    // Runs joined by ',', as the output gets them.
    void runs(const std::string_view* runs, std::size_t count) override {
      std::string row;
      for (std::size_t r = 0; r < count; ++r) {
        if (r > 0) row += ',';
        row += runs[r];
      }
      rows.push_back(row);
    }
    std::size_t columns;
    std::vector<std::string> rows;
  };

  Relation& relation_;
};

Relation chain(const std::vector<Relation>& relations) {
  Tables tables;
  std::vector<tabla> inputs;
  for (const Relation& relation : relations) inputs.push_back(tables.make(relation));
  Relation result;
  Collect collect(result);
  join_chain(inputs, collect);
  return result;
}

TEST(KozattrTest, EveryEqualPairInOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> first, second;
    std::vector<std::size_t> kozm1, kozm2;
  } rows[] = {
      {"one common column", {"aint", "bchar(5)"}, {"aint", "cint"}, {0}, {0}},
      {"none", {"aint"}, {"bint"}, {}, {}},
      {"same name, other type", {"aint"}, {"achar(3)"}, {}, {}},
      {"twice in the first", {"aint", "aint"}, {"aint"}, {0, 1}, {0, 0}},
      {"twice in both", {"aint", "aint"}, {"aint", "aint"}, {0, 0, 1, 1}, {0, 1, 0, 1}},
      {"ordered by the first table", {"bint", "aint"}, {"aint", "bint"}, {0, 1}, {1, 0}},
  };
  for (const Row& row : rows) {
    Tables tables;
    const tabla first = tables.make({row.first, {}});
    const tabla second = tables.make({row.second, {}});
    EXPECT_EQ(kozattr(first, second), row.kozm1.size()) << row.name;
    EXPECT_EQ(kozm1, row.kozm1) << row.name;
    EXPECT_EQ(kozm2, row.kozm2) << row.name;
  }
}

TEST(JoinTest, Chains) {
  struct Row {
    const char* name;
    std::vector<Relation> inputs;
    Relation result;
  } rows[] = {
      {"one common column",
       {{{"aint", "bchar(5)"}, {"1,x", "2,y"}}, {{"aint", "cint"}, {"1,10", "1,11", "3,12"}}},
       {{"aint", "bchar(5)", "cint"}, {"1,x,10", "1,x,11"}}},
      {"merge: a common column met late",
       {{{"bint", "aint"}, {"b,k"}}, {{"aint", "cint"}, {"k,c"}}},
       {{"aint", "bint", "aint", "cint"}, {"k,b,k,c"}}},
      {"merge: lists that do not meet",
       {{{"aint", "cint"}, {"a,c"}}, {{"dint", "aint"}, {"d,a"}}},
       {{"aint", "cint", "dint", "aint"}, {"a,c,d,a"}}},
      {"merge: a text twice in the first table",
       {{{"aint", "aint"}, {"k,k", "k,j", "j,k"}}, {{"aint"}, {"k", "j"}}},
       {{"aint", "aint"}, {"k,k"}}},
      {"merge: same name, other type",
       {{{"aint", "bint"}, {"a,b"}}, {{"achar(3)", "cint"}, {"x,c"}}},
       {{"achar(3)", "aint", "bint", "cint"}, {"x,a,b,c"}}},
      {"no common column: every pair, first table row major",
       {{{"aint"}, {"1", "2"}}, {{"bint"}, {"x", "y", "z"}}},
       {{"aint", "bint"}, {"1,x", "1,y", "1,z", "2,x", "2,y", "2,z"}}},
      {"second operand without rows",
       {{{"aint"}, {"1"}}, {{"aint", "bint"}, {}}},
       {{"aint", "bint"}, {}}},
      {"first operand without rows",
       {{{"aint"}, {}}, {{"aint", "bint"}, {"1,2"}}},
       {{"aint", "bint"}, {}}},
      {"no common column, one side without rows",
       {{{"aint"}, {"1"}}, {{"bint"}, {}}},
       {{"aint", "bint"}, {}}},
      {"values compare whole",
       {{{"aint"}, {"1", "12", "2"}}, {{"aint", "bint"}, {"12,x", "1,y", "", "1,z"}}},
       {{"aint", "bint"}, {"1,y", "1,z", "12,x"}}},
      {"an empty value matches an empty value",
       {{{"aint", "bint"}, {",1"}}, {{"aint"}, {","}}},
       {{"aint", "bint"}, {",1"}}},
      {"several common columns",
       {{{"aint", "bint", "cint"}, {"1,1,x", "1,2,y", "2,1,z"}},
        {{"aint", "bint", "dint"}, {"1,2,p", "1,1,q", "2,2,r"}}},
       {{"aint", "bint", "cint", "dint"}, {"1,1,x,q", "1,2,y,p"}}},
      {"three inputs",
       {{{"aint", "bint"}, {"1,x", "2,y"}},
        {{"aint", "cint"}, {"1,p", "2,q", "2,r"}},
        {{"cint", "dint"}, {"p,7", "r,8", "q,9"}}},
       {{"aint", "bint", "cint", "dint"}, {"1,x,p,7", "2,y,q,9", "2,y,r,8"}}},
      {"four inputs",
       {{{"aint"}, {"1", "2"}}, {{"bint"}, {"x"}}, {{"aint"}, {"2"}}, {{"bint"}, {"x", "y"}}},
       {{"aint", "bint"}, {"2,x"}}},
      {"a single relation keeps all its rows and its own column order",
       {{{"bint", "aint"}, {"1,2", "3,4"}}},
       {{"bint", "aint"}, {"1,2", "3,4"}}},
      {"a single relation without rows", {{{"aint"}, {}}}, {{"aint"}, {}}},
      {"bytes above 127 sort after ASCII, prefixes first",
       {{{"\xe1int", "aint"}, {"1,2"}}, {{"abint", "abint2"}, {"3,4"}}},
       {{"abint", "abint2", "\xe1int", "aint"}, {"3,4,1,2"}}},
      {"a prefix sorts first",
       {{{"aint2"}, {"1"}}, {{"aint"}, {"2"}}},
       {{"aint", "aint2"}, {"2,1"}}},
      {"ragged rows: cells past a row's end are empty, values past the header dropped",
       {{{"aint", "bint", "cint"}, {"1", "2,x,y,z", "3,p"}},
        {{"cint", "aint", "dint"}, {",1", ",2,7", "y,2,8,9", "p,3"}}},
       {{"aint", "bint", "cint", "aint", "dint"}, {"1,,,1,", "2,x,y,2,8"}}},
      {"a row that ends before its table's first column in the result",
       {{{"aint"}, {"1", "2"}}, {{"aint", "bint", "cint"}, {"1", "2,x"}}},
       {{"aint", "bint", "cint"}, {"1,,", "2,x,"}}},
      {"the first table's columns on both sides of later ones, ragged",
       {{{"bint", "dint"}, {"b1,d1", "b2"}},
        {{"aint", "bint"}, {"a1,b1", "a2,b2"}},
        {{"cint", "dint"}, {"c1,d1", "c0,", "c9"}}},
       {{"aint", "bint", "cint", "dint"}, {"a1,b1,c1,d1", "a2,b2,c0,", "a2,b2,c9,"}}},
  };
  for (const Row& row : rows) {
    const Relation result = chain(row.inputs);
    EXPECT_EQ(result.header, row.result.header) << row.name;
    EXPECT_EQ(result.rows, row.result.rows) << row.name;
  }
}

TEST(JoinTest, AJoinIntoATableHoldsEveryRowOfItsResult) {
  // The table holds its rows as text, a row a word: a row of one empty
  // value is still a row.
  using Cells = std::vector<std::vector<std::string>>;
  struct Row {
    const char* name;
    Relation first, second;
    std::vector<std::string> header;
    Cells rows;
  } rows[] = {
      {"rows of one empty value",
       {{"aint"}, {",", "1", ","}},
       {{"aint"}, {","}},
       {"aint"},
       {{""}, {""}}},
      {"rows of several values",
       {{"aint", "bint"}, {"1,x", "2,y"}},
       {{"aint", "cint"}, {"1,p", "1,q"}},
       {"aint", "bint", "cint"},
       {{"1", "x", "p"}, {"1", "x", "q"}}},
      {"ragged rows",
       {{"aint", "bint"}, {"1"}},
       {{"aint", "cint"}, {"1"}},
       {"aint", "bint", "cint"},
       {{"1", "", ""}}},
      {"no row", {{"aint"}, {"1"}}, {{"aint"}, {"2"}}, {"aint"}, {}},
  };
  for (const Row& row : rows) {
    Tables tables;
    tabla result;
    join(tables.make(row.first), tables.make(row.second), result);
    const std::vector<std::string_view> header = result.header_texts();
    EXPECT_EQ(std::vector<std::string>(header.begin(), header.end()), row.header) << row.name;
    EXPECT_EQ(result.data_rows(), row.rows.size()) << row.name;
    const TableCells cells(result);
    Cells split(cells.rows());
    for (std::size_t r = 0; r < cells.rows(); ++r)
      for (std::size_t c = 0; c < result.oszlopok; ++c)
        split[r].emplace_back(cells.cell(r, c).text());
    EXPECT_EQ(split, row.rows) << row.name;
  }
}

// The join the plain way: every pair of rows, all common pairs compared.
std::vector<std::string> nested_loop_rows(const Relation& first, const Relation& second) {
  auto split = [](const std::string& row) {
    std::vector<std::string> cells(1);
    for (char c : row) {
      if (c == ',')
        cells.emplace_back();
      else
        cells.back().push_back(c);
    }
    return cells;
  };
  std::vector<std::string> rows;
  for (const std::string& row1 : first.rows)
    for (const std::string& row2 : second.rows) {
      const auto cells1 = split(row1), cells2 = split(row2);
      bool match = true;
      for (std::size_t j = 0; j < first.header.size(); ++j)
        for (std::size_t k = 0; k < second.header.size(); ++k)
          if (first.header[j] == second.header[k] && cells1[j] != cells2[k]) match = false;
      if (match) rows.push_back(row1 + "," + cells2[2]);
    }
  return rows;
}

TEST(JoinTest, IndexGivesTheNestedLoopOrder) {
  // Few distinct keys, so every key matches many rows on both sides.
  std::mt19937 random(7);
  const auto value = [&](int range) { return std::to_string(random() % range); };
  for (int trial = 0; trial < 20; ++trial) {
    Relation first{{"aint", "bint", "xint"}, {}};
    Relation second{{"aint", "bint", "yint"}, {}};
    for (int r = 0; r < 60; ++r)
      first.rows.push_back(value(3) + "," + value(2) + "," + value(1000));
    for (int r = 0; r < 60; ++r)
      second.rows.push_back(value(3) + "," + value(2) + "," + value(1000));
    const Relation result = chain({first, second});
    EXPECT_EQ(result.header, (std::vector<std::string>{"aint", "bint", "xint", "yint"}));
    EXPECT_EQ(result.rows, nested_loop_rows(first, second)) << "trial " << trial;
  }
}

TEST(JoinTest, OnManyThreadsTheResultIsTheNestedLoops) {
  // Tables of many pieces, on more threads than cores, keys matching several
  // rows on both sides; the oracle is the nested loop over keys read back
  // as numbers.
  set_thread_count(4);
  std::mt19937 random(11);
  Relation first{{"aint", "bint", "xint"}, {}};
  Relation second{{"aint", "bint", "yint"}, {}};
  std::vector<int> first_keys, second_keys;
  for (int r = 0; r < 100000; ++r) {
    const int a = random() % 100, b = random() % 10;
    first_keys.push_back(a * 10 + b);
    first.rows.push_back(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(r));
  }
  for (int r = 0; r < 3000; ++r) {
    const int a = random() % 100, b = random() % 10;
    second_keys.push_back(a * 10 + b);
    second.rows.push_back(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(r));
  }
  std::vector<std::string> expected;
  for (std::size_t j = 0; j < first.rows.size(); ++j)
    for (std::size_t k = 0; k < second.rows.size(); ++k)
      if (first_keys[j] == second_keys[k])
        expected.push_back(first.rows[j] + "," + std::to_string(k));
  const Relation once = chain({first, second});
  EXPECT_EQ(once.rows, expected);
  // Through an intermediate result too, and without a common column.
  Relation third{{"zint"}, {"p", "q"}};
  const Relation twice = chain({first, second, third});
  ASSERT_EQ(twice.rows.size(), 2 * expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) {
    EXPECT_EQ(twice.rows[2 * r], expected[r] + ",p") << r;
    EXPECT_EQ(twice.rows[2 * r + 1], expected[r] + ",q") << r;
  }
  set_thread_count(0);
}

TEST(JoinTest, LargeIndexedTableOnManyThreadsKeepsEveryMatchInOrder) {
  // The indexed table is large enough to be indexed in several regions on
  // several threads, and its keys range from unique through small groups to
  // keys of hundreds of rows, more than a slot counts; the oracle is the
  // nested loop over keys read back as numbers.
  set_thread_count(4);
  std::mt19937 random(13);
  Relation first{{"kint", "xint"}, {}};
  Relation second{{"kint", "yint"}, {}};
  std::vector<long> second_keys;
  for (int r = 0; r < 300000; ++r) {
    const long key = r % 100 == 0 ? r / 100 % 7 : r % 100 < 40 ? 1000000 + r / 4 : 2000000 + r;
    second_keys.push_back(key);
    second.rows.push_back(std::to_string(key) + "," + std::to_string(r));
  }
  const long kinds[] = {0, 1000000, 2000000, 3000000};
  std::vector<long> first_keys;
  for (int r = 0; r < 2000; ++r) {
    const long kind = kinds[random() % 4];
    const long key = kind == 0 ? random() % 8 : kind + random() % 300000;
    first_keys.push_back(key);
    first.rows.push_back(std::to_string(key) + "," + std::to_string(r));
  }
  std::vector<std::string> expected;
  for (std::size_t j = 0; j < first.rows.size(); ++j)
    for (std::size_t k = 0; k < second.rows.size(); ++k)
      if (first_keys[j] == second_keys[k])
        expected.push_back(first.rows[j] + "," + std::to_string(k));
  ASSERT_GT(expected.size(), first.rows.size());
  EXPECT_EQ(chain({first, second}).rows, expected);
  set_thread_count(0);
}

TEST(JoinTest, RaggedRowsBetweenAnyWhiteSpaceJoinAsTheirCellsWould) {
  // Rows are split by the join chain, the first table's piece by piece on
  // several threads: ragged rows (missing and extra values) between white
  // space of every kind (blank lines, blanks, tabs) must come out as their
  // cells, split by hand, would.
  set_thread_count(4);
  std::mt19937 random(17);
  Relation first{{"kint", "xint", "zint"}, {}};
  Relation second{{"kint", "yint"}, {}};
  const std::string shapes[] = {"", ",", ",,", ",,,extra"};
  for (int r = 0; r < 60000; ++r)
    first.rows.push_back(std::to_string(random() % 5000) + "," + std::to_string(r) +
                         shapes[random() % 4]);
  for (int r = 0; r < 20000; ++r)
    second.rows.push_back(std::to_string(random() % 5000) + shapes[random() % 4] + "," +
                          std::to_string(r));
  // The result's columns: k, x, y, z; rows are matched on k.
  const auto cells = [](const std::string& row, std::size_t count) {
    std::vector<std::string> out(1);
    for (const char c : row) {
      if (c == ',')
        out.emplace_back();
      else
        out.back() += c;
    }
    out.resize(count);
    return out;
  };
  std::map<std::string, std::vector<std::string>> second_rows;
  for (const std::string& row : second.rows) {
    const std::vector<std::string> values = cells(row, 2);
    second_rows[values[0]].push_back(values[1]);
  }
  std::vector<std::string> expected;
  for (const std::string& row : first.rows) {
    const std::vector<std::string> values = cells(row, 3);
    for (const std::string& y : second_rows[values[0]])
      expected.push_back(values[0] + "," + values[1] + "," + y + "," + values[2]);
  }

  std::vector<std::string> texts;
  std::vector<tabla> inputs;
  for (const Relation* relation : {&first, &second}) {
    std::string& text = texts.emplace_back("\n");
    for (const std::string& row : relation->rows) text += row + (random() % 9 ? "\n" : " \t\n\n");
    tabla& table = inputs.emplace_back();
    table.set_header({relation->header.begin(), relation->header.end()});
  }
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    inputs[t].set_rows(texts[t], count_rows(texts[t]));
  }
  Relation result;
  Collect collect(result);
  join_chain(std::move(inputs), collect);
  EXPECT_EQ(result.rows, expected);
  set_thread_count(0);
}

TEST(JoinTest, HotKeysOnBothSidesGiveTheNestedLoops) {
  // Keys with a thousand and more rows on the indexed side (past what a
  // slot counts) and hundreds on the probing side, among unique and absent
  // keys, on several threads; the oracle is the nested loop over keys read
  // back as numbers.
  set_thread_count(4);
  std::mt19937 random(19);
  Relation first{{"kint", "xint"}, {}};
  Relation second{{"kint", "yint"}, {}};
  std::vector<long> first_keys, second_keys;
  const auto key = [&](long unique) {
    const long hot = random() % 10;
    return hot < 3 ? hot : hot < 4 ? 100 + random() % 50 : unique;
  };
  for (int r = 0; r < 12000; ++r) {
    second_keys.push_back(key(1000 + r));
    second.rows.push_back(std::to_string(second_keys.back()) + "," + std::to_string(r));
  }
  for (int r = 0; r < 1500; ++r) {
    first_keys.push_back(key(1000 + 2 * r));
    first.rows.push_back(std::to_string(first_keys.back()) + "," + std::to_string(r));
  }
  std::vector<std::string> expected;
  for (std::size_t j = 0; j < first.rows.size(); ++j)
    for (std::size_t k = 0; k < second.rows.size(); ++k)
      if (first_keys[j] == second_keys[k])
        expected.push_back(first.rows[j] + "," + std::to_string(k));
  ASSERT_GT(expected.size(), 400000u);
  EXPECT_EQ(chain({first, second}).rows, expected);
  set_thread_count(0);
}

TEST(JoinTest, KeysOfTensOfThousandsOfMatchesKeepTheNestedLoopOrder) {
  // A key with more matches than a piece's rows, whose rows are laid out on
  // threads of their own, between rows of other keys of the same piece: in
  // a join of two tables, and as the last join of a chain, whose probing
  // rows come from the join before; on one thread and on four. The oracle
  // is the nested loop over keys read back as numbers.
  std::mt19937 random(23);
  Relation first{{"aint", "xint"}, {}};
  Relation middle{{"aint", "kint"}, {}};
  Relation second{{"kint", "yint"}, {}};
  std::vector<long> first_keys, second_keys;
  for (int r = 0; r < 3000; ++r) {
    first_keys.push_back(random() % 500);
    first.rows.push_back(std::to_string(first_keys.back()) + "," + std::to_string(r));
  }
  // Keys 0 and 1 are hot: most of the rows, and far more than a piece's.
  std::vector<long> middle_keys(500);
  for (long a = 0; a < 500; ++a) {
    middle_keys[a] = a % 100 == 0 ? a / 100 % 2 : 10 + a;
    middle.rows.push_back(std::to_string(a) + "," + std::to_string(middle_keys[a]));
  }
  for (int r = 0; r < 200000; ++r) {
    second_keys.push_back(r % 5 < 4 ? r % 2 : 10 + random() % 500);
    second.rows.push_back(std::to_string(second_keys.back()) + "," + std::to_string(r));
  }
  // The same keys in a table of their own, joined with `second` directly.
  Relation keyed{{"kint", "xint"}, {}};
  for (std::size_t j = 0; j < first.rows.size(); ++j)
    keyed.rows.push_back(std::to_string(middle_keys[first_keys[j]]) + "," + std::to_string(j));
  std::vector<std::string> two;
  std::vector<std::string> three;
  for (std::size_t j = 0; j < first.rows.size(); ++j) {
    const long key = middle_keys[first_keys[j]];
    for (std::size_t k = 0; k < second.rows.size(); ++k) {
      if (key != second_keys[k]) continue;
      two.push_back(keyed.rows[j] + "," + std::to_string(k));
      three.push_back(std::to_string(first_keys[j]) + "," + std::to_string(key) + "," +
                      std::to_string(j) + "," + std::to_string(k));
    }
  }
  ASSERT_GT(three.size(), 10 * first.rows.size());
  for (const std::size_t threads : {1, 4}) {
    set_thread_count(threads);
    EXPECT_EQ(chain({keyed, second}).rows, two) << threads << " threads";
    EXPECT_EQ(chain({first, middle, second}).rows, three) << threads << " threads";
  }
  set_thread_count(0);
}

TEST(JoinTest, ChainsInOnePassGiveTheJoinsOneAtATime) {
  // Chains of three to six tables with columns drawn from a few: tables
  // sharing one column with the result so far, several, none (a few rows,
  // crossed), one of an earlier table's but not the last one's, a name
  // with another type. Most rows of a table take their shared values from
  // a row of the result so far, so that every join keeps rows. The chain
  // is joined in one pass on several threads; the
  // oracle joins two tables at a time, each result the next join's first
  // table, and each result but the last is also a relation the chain tells
  // of on its way.
  set_thread_count(4);
  std::mt19937 random(23);
  const std::vector<std::string> columns = {"aint",     "bint",  "cint",    "dint",
                                            "echar(2)", "aint2", "achar(2)"};
  const auto value = [&] { return std::to_string(random() % 1000); };
  for (int trial = 0; trial < 16; ++trial) {
    Tables tables;
    std::vector<Relation> relations(3 + trial % 4);
    tabla so_far;
    ChainSteps expected_steps;
    expected_steps.shown = 50;
    for (std::size_t t = 0; t < relations.size(); ++t) {
      Relation& relation = relations[t];
      for (std::size_t c = 0, count = 1 + random() % 3; c < count; ++c) {
        const std::string& column = columns[random() % columns.size()];
        if (std::find(relation.header.begin(), relation.header.end(), column) ==
            relation.header.end())
          relation.header.push_back(column);
      }
      const TableCells so_far_rows(so_far);
      // Where each column's value may come from in the result so far.
      std::vector<std::size_t> shared(relation.header.size(), so_far.oszlopok);
      for (std::size_t c = 0; c < relation.header.size(); ++c)
        for (std::size_t k = 0; k < so_far.oszlopok && shared[c] == so_far.oszlopok; ++k)
          if (so_far.header(k) == relation.header[c]) shared[c] = k;
      const bool shares = std::any_of(shared.begin(), shared.end(),
                                      [&](std::size_t k) { return k < so_far.oszlopok; });
      // A key has two rows at most, and a table that still makes the result
      // large is made again with fewer rows.
      for (std::size_t rows = t == 0    ? 30000
                              : !shares ? 1 + random() % 2
                                        : 200 + random() % 400;
           ; rows /= 4) {
        relation.rows.clear();
        std::map<std::string, int> keys;  // a key's rows, at most two
        for (std::size_t r = 0; r < rows; ++r) {
          const std::size_t from =
              so_far_rows.rows() > 0 && random() % 5 > 0 ? 1 + random() % so_far_rows.rows() : 0;
          std::string row, key;
          for (std::size_t c = 0; c < relation.header.size(); ++c) {
            const std::string cell = from > 0 && shared[c] < so_far.oszlopok
                                         ? std::string(so_far_rows.cell(from - 1, shared[c]).text())
                                         : value();
            row += (c > 0 ? "," : "") + cell;
            if (shared[c] < so_far.oszlopok) key += cell + ",";
          }
          if (t == 0 || ++keys[key] <= 2) relation.rows.push_back(row);
        }
        if (t == 0) {
          so_far = tables.make(relation);
          break;
        }
        tabla next;
        join(so_far, tables.make(relation), next);
        if (next.data_rows() < 200000 || rows <= 1) {
          so_far = std::move(next);
          if (t + 1 < relations.size()) {
            ChainSteps::Relation& step = expected_steps.relations.emplace_back();
            step.count = so_far.data_rows();
            const TableCells first_rows(so_far, 50);
            for (std::size_t r = 0; r < first_rows.rows(); ++r) {
              std::vector<std::string>& cells = step.rows.emplace_back();
              for (std::size_t c = 0; c < so_far.oszlopok; ++c)
                cells.emplace_back(first_rows.cell(r, c).text());
            }
          }
          break;
        }
      }
    }
    Relation expected;
    for (std::size_t c = 0; c < so_far.oszlopok; ++c)
      expected.header.emplace_back(so_far.header(c));
    const TableCells result_rows(so_far);
    for (std::size_t r = 0; r < result_rows.rows(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < so_far.oszlopok; ++c)
        row += (c > 0 ? "," : "") + std::string(result_rows.cell(r, c).text());
      expected.rows.push_back(row);
    }

    std::deque<std::string> texts;
    Relation result;
    Collect collect(result);
    ChainSteps steps;
    steps.shown = 50;
    steps.numbered = 70;
    const std::vector<tabla> inputs = text_tables(relations, texts);
    join_chain(inputs, collect, nullptr, &steps);
    EXPECT_EQ(result.header, expected.header) << "trial " << trial;
    EXPECT_EQ(result.rows, expected.rows) << "trial " << trial;
    ASSERT_TRUE(steps.seen) << "trial " << trial;
    // Each of the result's first rows is made of one row of each table: on
    // every column the table has, that row holds the result row's value.
    ASSERT_EQ(steps.made.size(), relations.size() - 1) << "trial " << trial;
    const ChainSteps::Made& made = steps.made.back();
    EXPECT_EQ(made.count, expected.rows.size()) << "trial " << trial;
    ASSERT_EQ(made.numbers.size(), std::min<std::size_t>(70, made.count) * relations.size())
        << "trial " << trial;
    for (std::size_t r = 0; r * relations.size() < made.numbers.size(); ++r) {
      const tabla row = tables.make({expected.header, {expected.rows[r]}});
      const TableCells row_cells(row);
      for (std::size_t t = 0; t < relations.size(); ++t) {
        const TableRows table_rows(inputs[t]);
        for (std::size_t c = 0; c < row.oszlopok; ++c)
          for (std::size_t k = 0; k < inputs[t].oszlopok; ++k) {
            if (inputs[t].header(k) != row.header(c)) continue;
            EXPECT_EQ(table_rows.cell(made.numbers[r * relations.size() + t], k).text(),
                      row_cells.cell(0, c).text())
                << "trial " << trial << ", result row " << r << ", table " << t;
          }
      }
    }
    ASSERT_EQ(steps.relations.size(), expected_steps.relations.size()) << "trial " << trial;
    for (std::size_t s = 0; s < steps.relations.size(); ++s) {
      EXPECT_EQ(steps.relations[s].count, expected_steps.relations[s].count)
          << "trial " << trial << ", join " << s;
      EXPECT_EQ(steps.relations[s].rows, expected_steps.relations[s].rows)
          << "trial " << trial << ", join " << s;
    }
  }
  set_thread_count(0);
}

TEST(JoinTest, AChainTellsWhatItsRowsAreMadeOfPastAHotKey) {
  // A key of 70,000 rows in the last join, whose matches are laid out on
  // threads of their own: the rows they make are counted and numbered in
  // the result's order all the same, as far as asked, and no further.
  set_thread_count(4);
  Relation first{{"aint", "xint"}, {"1,10", "2,20", "1,30"}};
  Relation second{{"aint", "bint"}, {}};
  for (int i = 0; i < 70000; ++i) second.rows.push_back("1," + std::to_string(i));
  for (int i = 0; i < 5; ++i) second.rows.push_back("2," + std::to_string(i));
  std::deque<std::string> texts;
  const std::vector<tabla> inputs = text_tables({first, second}, texts);
  const TableRows left(inputs[0]);
  const TableRows right(inputs[1]);
  for (const std::size_t numbered : {std::size_t{100}, std::size_t{140005}, std::size_t{200000}}) {
    Relation result;
    Collect collect(result);
    ChainSteps steps;
    steps.numbered = numbered;
    join_chain(inputs, collect, nullptr, &steps);
    ASSERT_EQ(steps.made.size(), 1u);
    const ChainSteps::Made& made = steps.made[0];
    EXPECT_EQ(made.count, 140005u) << numbered;
    ASSERT_EQ(made.numbers.size(), 2 * std::min<std::size_t>(numbered, 140005)) << numbered;
    for (std::size_t r = 0; 2 * r < made.numbers.size(); ++r) {
      // The result's columns: a, b, x.
      const std::string row = std::string(left.cell(made.numbers[2 * r], 0).text()) + "," +
                              std::string(right.cell(made.numbers[2 * r + 1], 1).text()) + "," +
                              std::string(left.cell(made.numbers[2 * r], 1).text());
      ASSERT_EQ(row, result.rows[r]) << numbered << ", row " << r;
      ASSERT_EQ(left.cell(made.numbers[2 * r], 0).text(),
                right.cell(made.numbers[2 * r + 1], 0).text())
          << numbered << ", row " << r;
    }
  }
  set_thread_count(0);
}

// (probing row, indexed row), each counted from 1 in its table, for every
// match of `probing`'s data rows in an index of `indexed` by `columns`, in
// the order the index gives them.
using RowPairs = std::vector<std::pair<std::size_t, std::size_t>>;
RowPairs index_matches(const tabla& indexed, const tabla& probing,
                       const std::vector<std::size_t>& columns, double estimate_scale = 1) {
  const RowIndex index(indexed, columns, estimate_scale);
  const TableCells probing_rows(probing);
  const TableCells indexed_rows(indexed);
  std::vector<RowNumber> numbers;
  for (std::size_t r = 0; r < probing_rows.rows(); ++r) numbers.push_back(probing_rows.number(r));
  std::vector<Origin> key;
  for (const std::size_t column : columns) key.push_back({0, column});
  const std::vector<TableRows> tables{TableRows(probing)};
  KeyCells keys;
  keys.find(tables, key, numbers.data(), 1, numbers.size());
  RowPairs matches;
  index.probe(keys, 0, numbers.size(), [&](std::size_t row, Matches run) {
    index.each(run, [&](RowNumber number) {
      matches.emplace_back(row + 1, indexed_rows.place(number) + 1);
    });
  });
  return matches;
}

TEST(RowIndexTest, AShortEstimateOfTheKeysStillFindsEveryMatch) {
  // Sized for a hundredth of its keys, the index runs out of room while it
  // is filled, and is made again with room for every row.
  Tables tables;
  Relation indexed{{"kint", "vint"}, {}};
  for (int r = 0; r < 5000; ++r)
    indexed.rows.push_back(std::to_string(r % 3000) + "," + std::to_string(r));
  Relation probing{{"kint"}, {"0", "2999", "3000", "17"}};
  const tabla second = tables.make(indexed);
  const tabla first = tables.make(probing);
  const std::vector<std::size_t> key_column{0};
  for (double scale : {1.0, 0.01}) {
    const RowPairs matches = index_matches(second, first, key_column, scale);
    const RowPairs expected{{1, 1}, {1, 3001}, {2, 3000}, {4, 18}, {4, 3018}};
    EXPECT_EQ(matches, expected) << "scale " << scale;
  }
}

TEST(RowIndexTest, RowNumbersGivenBackWhereKeysAreUniqueLeaveTheOthersWhole) {
  // Enough rows for their numbers to take whole pages of their own: the
  // regions whose keys have a row each give theirs back, while two keys of
  // two rows keep their regions' numbers, pages shared with them included;
  // with a short estimate the index is made again after pages went back.
  constexpr int kRows = 1 << 21;
  Tables tables;
  Relation indexed{{"kint"}, {}};
  indexed.rows.reserve(kRows + 2);
  for (int r = 0; r < kRows; ++r) indexed.rows.push_back(std::to_string(r));
  indexed.rows.push_back("7");
  indexed.rows.push_back("1234567");
  const Relation probing{{"kint"}, {"7", "1234567", "0", "2097151", "555555", "3000000"}};
  const tabla second = tables.make(indexed);
  const tabla first = tables.make(probing);
  const std::vector<std::size_t> key_column{0};
  for (double scale : {1.0, 0.01}) {
    const RowPairs matches = index_matches(second, first, key_column, scale);
    const RowPairs expected{{1, 8}, {1, kRows + 1}, {2, 1234568}, {2, kRows + 2},
                            {3, 1}, {4, kRows},     {5, 555556}};
    EXPECT_EQ(matches, expected) << "scale " << scale;
  }
}

// Three of the keys make(0), make(1), ... whose hashes agree in bits 63 to
// 36: in an index of a few rows, one region of 16 slots, they have the same
// tag and the same home slot.
std::vector<std::string> keys_of_one_slot(const std::function<std::string(int)>& make) {
  for (int count = 1 << 18;; count *= 2) {
    std::vector<std::pair<std::uint64_t, int>> slots(count);
    for (int n = 0; n < count; ++n) {
      const std::string text = make(n) + ",";
      slots[n] = {hash_key(1, [&](std::size_t) { return Cell(text.data()); }) >> 36, n};
    }
    std::sort(slots.begin(), slots.end());
    for (int n = 0; n + 2 < count; ++n)
      if (slots[n].first == slots[n + 2].first)
        return {make(slots[n].second), make(slots[n + 1].second), make(slots[n + 2].second)};
  }
}

TEST(RowIndexTest, KeysOfOneTagAndHomeAreToldApart) {
  // The first slot a search meets with a key's tag holds another key: the
  // fill and the probe go on past it, to the key's own slot or to an empty
  // one. Keys kept whole in their words and keys compared by their texts.
  struct Form {
    const char* name;
    std::function<std::string(int)> make;
  };
  const std::vector<Form> forms{
      {"numbers", [](int n) { return std::to_string(n); }},
      {"long texts", [](int n) { return "key-number-" + std::to_string(n); }},
  };
  for (const Form& form : forms) {
    const std::vector<std::string> keys = keys_of_one_slot(form.make);
    Tables tables;
    // keys[0] takes the home slot, keys[1] the one after it.
    const Relation indexed{{"kint", "vint"}, {keys[0] + ",1", keys[1] + ",2", keys[0] + ",3"}};
    const Relation probing{{"kint"}, {keys[1], keys[0], keys[2]}};
    const tabla second = tables.make(indexed);
    const tabla first = tables.make(probing);
    const RowPairs expected{{1, 2}, {2, 1}, {2, 3}};
    EXPECT_EQ(index_matches(second, first, {0}), expected) << form.name;
  }
}

TEST(RowIndexTest, KeysOfAFewBytesAreToldApartByTheirBytesAndLengths) {
  // Keys of up to 8 bytes (cells and commas), and numbers of up to 16
  // characters, are told apart in the index without their texts being read
  // again; keys that differ only in a NUL byte (which text read as UTF-16
  // may hold), in their length, in a character outside numbers or across
  // the commas must stay apart, and longer keys still work by their texts.
  using Cells = std::vector<std::string>;
  const std::string nul(1, '\0');
  const std::vector<Cells> keys{
      {"", ""},          {nul, ""},          {"", nul},        {nul + nul, ""},
      {"0", ""},         {"0" + nul, ""},    {nul + "0", ""},  {"1", "23"},
      {"12", "3"},       {"123", ""},        {"", "123"},      {"1234567", ""},
      {"123456", "7"},   {"12345678", ""},   {"1234567", "8"}, {"123456780", ""},
      {"abcdefg", nul},  {"abcdefg", ""},    {"x", "yz"},      {"xy", "z"},
      {"12345678901234", ""},  {"1234567890123", "4"},  {"123456789012345", ""},
      {"12345678901234", "5"}, {"-1.5e+3", "0"},        {"-1.5e+3", "0x"},
      {"-1.5e+30", ""},        {"105", ""},             {"10", "5"},
      {"1", "05"},             {"", "1"},               {"1", ""},
      {"1234567890123E", ""},  {"1234567890123e", ""}};
  Tables tables;
  Relation indexed{{"kint", "lint", "vint"}, {}};
  for (int r = 0; r < 200; ++r) {
    const Cells& key = keys[(r * 7) % keys.size()];
    indexed.rows.push_back(key[0] + "," + key[1] + "," + std::to_string(r));
  }
  Relation probing{{"kint", "lint"}, {}};
  for (const Cells& key : keys) probing.rows.push_back(key[0] + "," + key[1]);
  const tabla second = tables.make(indexed);
  const tabla first = tables.make(probing);
  for (const std::vector<std::size_t>& columns :
       {std::vector<std::size_t>{0}, std::vector<std::size_t>{0, 1}}) {
    const RowPairs matches = index_matches(second, first, columns);
    const TableCells probing_rows(first);
    const TableCells indexed_rows(second);
    RowPairs expected;
    for (std::size_t p = 0; p < probing_rows.rows(); ++p)
      for (std::size_t r = 0; r < indexed_rows.rows(); ++r)
        if (std::all_of(columns.begin(), columns.end(), [&](std::size_t c) {
              return probing_rows.cell(p, c).text() == indexed_rows.cell(r, c).text();
            }))
          expected.emplace_back(p + 1, r + 1);
    EXPECT_EQ(matches, expected) << columns.size() << " key columns";
  }
}

}  // namespace

TEST(RowIndexTest, TheIndexOfOnePartitionSpreadsItsKeysOverEveryRegion) {
  // The rows of one partition of a join through files share the top bits of
  // their keys' hashes. Told so, their index takes its regions from the bits
  // behind those, and is sized as an index of as many keys of every hash:
  // it is not made again with room for every row, for keys that crowd into
  // the regions of their own top bits.
  constexpr unsigned kBits = 2;
  constexpr int kKeys = 40000;
  constexpr int kRowsAKey = 4;
  std::vector<Relation> relations{{{"kint", "vint"}, {}}, {{"kint", "vint"}, {}}};
  for (int k = 0, kept = 0; kept < kKeys; ++k) {
    const std::string key = std::to_string(k);
    const std::string text = key + ",";
    const std::uint64_t hash = hash_key(1, [&](std::size_t) { return std::string_view(text); });
    if (key_hash::partition(hash, kBits) == 0) {
      for (int r = 0; r < kRowsAKey; ++r)
        relations[0].rows.push_back(key + "," + std::to_string(r));
      ++kept;
    }
    if (k < kKeys)
      for (int r = 0; r < kRowsAKey; ++r)
        relations[1].rows.push_back(key + "," + std::to_string(r));
  }
  std::deque<std::string> texts;
  const std::vector<tabla> tables = text_tables(relations, texts);
  const std::vector<std::size_t> key_column{0};
  const RowIndex partition(tables[0], key_column, 1, kBits);
  const RowIndex spread(tables[1], key_column);
  EXPECT_EQ(partition.rows_per_key(), kRowsAKey);
  EXPECT_LE(partition.bytes(), spread.bytes() + spread.bytes() / 8);
}
