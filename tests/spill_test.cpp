#include "chain_legs.h"
#include "spill_files.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "budget.h"
#include "join.h"
#include "parallel.h"
#include "program.h"
#include "reader.h"
#include "relations.h"
#include "row_index.h"
#include "spill_files.h"
#include "writer.h"

namespace {

std::string in_one_pass(const std::vector<Relation>& relations) {
  return joined_text(relations, "\r\n");
}

// Joined through files on `budget`, with as many bytes of the files left in
// the system's cache: none, some of them or all, by the budget.
std::string spilled(const std::vector<Relation>& relations, std::size_t budget,
                    const std::string& folder, const std::vector<JoinLeg>& legs = {}) {
  return joined_in_legs(relations, legs, budget, folder, budget, "\r\n");
}

// Every way of making `joins` joins in legs: each join through files
// or in one pass, and the joins in one pass together in every grouping.
std::vector<std::vector<JoinLeg>> every_placement(std::size_t joins) {
  if (joins == 0) return {{}};
  std::vector<std::vector<JoinLeg>> placements;
  for (std::size_t first = 1; first <= joins; ++first) {
    for (const std::vector<JoinLeg>& rest : every_placement(joins - first)) {
      for (const bool through_files : {false, true}) {
        if (through_files && first > 1) continue;
        std::vector<JoinLeg>& placement = placements.emplace_back();
        placement.push_back({first, through_files});
        placement.insert(placement.end(), rest.begin(), rest.end());
      }
    }
  }
  return placements;
}

std::string describe(const std::vector<JoinLeg>& placement) {
  std::string text;
  for (const JoinLeg& leg : placement)
    text += leg.through_files ? "F" : std::to_string(leg.joins);
  return text;
}

std::vector<std::string> rows_of(std::size_t count,
                                 const std::function<std::string(std::size_t)>& row) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < count; ++r) rows.push_back(row(r));
  return rows;
}

TEST(SpillTest, GivesTheOnePassBytesOnAnyBudget) {
  // Budgets from one byte (a partition of every few rows, the indexed
  // table loaded a row or two at a time) to one that holds a join whole;
  // shapes that stress the order: keys of one row, hot keys of thousands,
  // a key whose matches fill several of the merge's pieces, matches longer
  // than a file's read,
  // no common column (every pair), ragged rows with empty cells (a one-column
  // result row can be empty), and chains whose later joins take an earlier
  // join's result, made through files or in one pass.
  std::mt19937 random(5);
  const auto number = [&](std::size_t below) { return std::to_string(random() % below); };
  struct Shape {
    const char* name;
    std::vector<Relation> relations;
  };
  std::vector<Shape> shapes;
  shapes.push_back(
      {"unique keys",
       {{{"aint", "bchar(3)"},
         rows_of(3000,
                 [&](std::size_t r) { return std::to_string(r * 7 % 3000) + ",b" + number(100); })},
        {{"aint", "cint"},
         rows_of(2000, [&](std::size_t r) { return number(3000) + "," + std::to_string(r); })}}});
  shapes.push_back(
      {"hot keys",
       {{{"aint", "bint"},
         rows_of(400, [&](std::size_t r) { return number(3) + "," + std::to_string(r); })},
        {{"cint", "aint"}, rows_of(900, [&](std::size_t r) {
           return std::to_string(r) + "," + (r % 10 ? "0" : number(5));
         })}}});
  shapes.push_back({"every pair",
                    {{{"aint"}, rows_of(40, [&](std::size_t r) { return std::to_string(r); })},
                     {{"bint", "cint"}, rows_of(30, [&](std::size_t r) {
                        return std::to_string(r) + "," + number(9);
                      })}}});
  const std::string ragged[] = {"", ",", ",,x", ",,,extra"};
  shapes.push_back({"ragged rows",
                    {{{"kint"},
                      rows_of(500,
                              [&](std::size_t) {
                                return (random() % 4 ? number(20) : "") + ragged[random() % 4];
                              })},
                     {{"kint", "vint"}, rows_of(300, [&](std::size_t) {
                        return (random() % 4 ? number(20) : "") + ragged[random() % 4];
                      })}}});
  shapes.push_back(
      {"chain",
       {{{"aint", "bint"},
         rows_of(800, [&](std::size_t r) { return number(200) + "," + std::to_string(r % 300); })},
        {{"bint", "cint"},
         rows_of(300, [&](std::size_t r) { return std::to_string(r) + "," + number(50); })},
        {{"cint", "dchar(1)"},
         rows_of(60, [&](std::size_t r) { return std::to_string(r % 50) + ",d" + number(3); })},
        {{"aint", "dchar(1)", "eint"}, rows_of(500, [&](std::size_t r) {
           return number(200) + ",d" + number(3) + "," + std::to_string(r);
         })}}});
  // Matches of one probing row that outgrow the pieces the merge lays out
  // (a megabyte of cells), between the matches of other rows.
  shapes.push_back(
      {"a key of a megabyte of matches",
       {{{"aint", "bint"}, {"0,1", "1,2", "0,3", "2,4"}},
        {{"aint", "cint"}, rows_of(200000, [&](std::size_t r) {
           return std::string(r % 1000 == 7 ? "1" : "0") + "," + std::to_string(r);
         })}}});
  // Probing rows that the merge takes in many pieces, so that each piece
  // starts partway through every partition's groups: rows with one match,
  // several and none, in runs longer and shorter than the merge steps.
  shapes.push_back(
      {"many probing rows",
       {{{"aint", "bint"},
         rows_of(40000,
                 [&](std::size_t r) {
                   return std::to_string(r / 500 % 2 ? r % 3000 : random() % 9000) + "," +
                          std::to_string(r);
                 })},
        {{"aint", "cchar(2)"}, rows_of(4000, [&](std::size_t r) {
           return std::to_string(r % 3000) + ",c" + number(10);
         })}}});
  // Matches longer than the buffers the files are read through, several
  // to a probing row.
  shapes.push_back(
      {"long matches",
       {{{"aint", "bint"}, {"0,1", "1,2", "0,3"}},
        {{"aint", "cchar(9000)"}, rows_of(20, [&](std::size_t r) {
           return std::to_string(r % 2) + "," + std::string(5000 + r * 200, 'x');
         })}}});
  // A result row of one empty cell has no text at all, yet is a row for
  // the next join to probe with.
  shapes.push_back({"empty rows on the way",
                    {{{"kint"}, {",", "1", ",x", "2"}},
                     {{"kint"}, {"1", ",", ",y"}},
                     {{"kint"}, {",", "1", "3"}}}});
  shapes.push_back(
      {"no rows", {{{"aint"}, {"1", "2"}}, {{"aint", "bint"}, {}}, {{"bint"}, {"3"}}}});

  for (std::size_t threads : {1, 4}) {
    set_thread_count(threads);
    for (const Shape& shape : shapes) {
      const std::string expected = in_one_pass(shape.relations);
      for (std::size_t budget :
           {std::size_t{1}, std::size_t{1} << 10, std::size_t{1} << 16, std::size_t{1} << 30}) {
        for (const std::vector<JoinLeg>& placement :
             every_placement(shape.relations.size() - 1)) {
          TempDir folder;
          EXPECT_EQ(spilled(shape.relations, budget, folder.path().string(), placement), expected)
              << shape.name << ", budget " << budget << ", joins " << describe(placement) << ", "
              << threads << " threads";
          // Every temporary file is gone with its join.
          EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << shape.name;
        }
      }
    }
  }
  set_thread_count(0);
}

TEST(SpillTest, PiecesOfWordsAreCutAsTheReaderCutsThem) {
  // Each piece is cut alone, where it is asked for: together they are
  // cut_rows' pieces, which cover the text and start between words.
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"no text", ""},
      {"one word", "1,2"},
      {"white space only", " \n\t\n"},
      {"words longer than a piece", "123456789,abcdefgh 1 222222222222222222,3\n4"},
      {"runs of white space at both ends", "\n\n 1,a\r\n2,b  \n\t3,c\n \n"},
  };
  for (const Row& row : rows) {
    tabla table;
    table.set_rows(row.text, count_rows(row.text));
    for (const std::size_t bytes : {1, 2, 3, 7, 64}) {
      const Rows::Pieces pieces = Rows(table).pieces(bytes);
      const std::vector<std::string_view> expected =
          cut_rows(row.text, row.text.size() / bytes + 1);
      ASSERT_EQ(pieces.size(), expected.size()) << row.name << ", " << bytes << " bytes";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(pieces[i].data(), expected[i].data())
            << row.name << ", " << bytes << " bytes, " << i;
        EXPECT_EQ(pieces[i].size(), expected[i].size())
            << row.name << ", " << bytes << " bytes, " << i;
      }
    }
  }
}

TEST(SpillTest, AFolderThatTakesNoFileFails) {
  const std::vector<Relation> relations = {
      {{"aint"}, {"1"}}, {{"aint"}, {"1"}}, {{"aint", "bint"}, {"1,2"}}};
  TempDir folder;
  // Whether a join goes through files, or a leg in one pass writes its
  // rows for the next.
  for (const std::vector<JoinLeg>& placement : every_placement(2)) {
    if (placement.size() == 1) continue;  // one pass, no file
    EXPECT_THROW(spilled(relations, 1, (folder / "missing").string(), placement), SpillFailed)
        << describe(placement);
  }
}

#ifndef _WIN32
TEST(SpillTest, TakesNoMorePartitionsThanFilesMayBeOpen) {
  // On a budget of one byte a table of 200,000 rows is cut into 1,024
  // partitions, two files each, where the process may open that many. With
  // 300 files at most, in a child process whose hard limit is lowered for
  // good, the join takes fewer partitions and still gives the same bytes.
  const std::vector<Relation> relations = {
      {{"aint", "bint"}, {"0,1", "1,2", "7,3", "2,4"}},
      {{"aint", "cint"}, rows_of(200000, [](std::size_t r) {
         return std::to_string(r % 5000) + "," + std::to_string(r);
       })}};
  const std::string expected = in_one_pass(relations);
  TempDir folder;
  const auto join_with_few_files = [&] {
    const rlimit files{300, 300};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) std::_Exit(2);
    set_thread_count(4);
    std::_Exit(spilled(relations, 1, folder.path().string()) == expected ? 0 : 1);
  };
  EXPECT_EXIT(join_with_few_files(), ::testing::ExitedWithCode(0), "");
}
#endif

// A leg in one pass reads its indexed tables' texts anywhere: where they
// are read through the system's cache, they must stay there beside what
// the process holds, or the join goes through files.
TEST(PlaceJoinsTest, TextsReadThroughTheCacheMustStayThere) {
  const std::vector<Relation> relations = {
      {{"aint", "bint"}, rows_of(100, [](std::size_t r) { return std::to_string(r) + ",1"; })},
      {{"aint", "cint"},
       rows_of(20000, [](std::size_t r) { return std::to_string(r) + "," + std::to_string(r); })},
      {{"cint", "dint"},
       rows_of(20000, [](std::size_t r) { return std::to_string(r) + "," + std::to_string(r); })}};
  std::deque<std::string> texts;
  const std::vector<tabla> tables = text_tables(relations, texts);
  // The second and third tables' texts and indexes are of the same size.
  const std::size_t text = tables[1].adat.size();
  const std::size_t index = RowIndex::most_bytes(tables[1]);
  const std::size_t fixed = fixed_bytes();
  struct Row {
    const char* name;
    bool text_in_cache;
    std::size_t memory_limit;
    std::vector<JoinLeg> legs;
  } rows[] = {
      {"text held in memory", false, fixed, {{2, false}}},
      {"limit untold", true, 0, {{2, false}}},
      {"room for both texts", true, fixed + 2 * index + 4 * text, {{2, false}}},
      {"room for one text", true, fixed + 2 * index + 4 * text - 1, {{1, false}, {1, false}}},
      {"room for one text, just", true, fixed + index + 2 * text, {{1, false}, {1, false}}},
      {"room for none", true, fixed + index + 2 * text - 1, {{1, true}, {1, true}}},
  };
  for (const Row& row : rows) {
    JoinPlace place{std::size_t{1} << 30, 0, {}, 0, row.text_in_cache, row.memory_limit};
    const std::vector<JoinLeg> legs = place_joins(tables, place);
    ASSERT_EQ(legs.size(), row.legs.size()) << row.name;
    for (std::size_t l = 0; l < legs.size(); ++l) {
      EXPECT_EQ(legs[l].joins, row.legs[l].joins) << row.name;
      EXPECT_EQ(legs[l].through_files, row.legs[l].through_files) << row.name;
    }
  }
}

TEST(BudgetTest, TheUntoldBudgetFitsTheSizeType) {
  // A 32-bit build (the page's module) must not wrap 4 GiB to nothing,
  // which would send every join through temporary files.
  EXPECT_EQ(untold_budget<std::uint32_t>(), std::uint32_t{0xffffffff});
  EXPECT_EQ(untold_budget<std::uint64_t>(), std::uint64_t{4} << 30);
}

TEST(BudgetTest, ReadsSizesAsTheEnvironmentGivesThem) {
  const struct {
    const char* text;
    std::optional<std::size_t> bytes;
  } cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"1K", 1024},
      {"512M", std::size_t{512} << 20},
      {"512m", std::size_t{512} << 20},
      {"4G", std::size_t{4} << 30},
      {"4GB", std::size_t{4} << 30},
      {"4GiB", std::size_t{4} << 30},
      {"2T", std::size_t{2} << 40},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"12X", std::nullopt},
      {"4 G", std::nullopt},
      {"4Gx", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_size(c.text), c.bytes) << c.text;
}

}  // namespace
