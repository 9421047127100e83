#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabla.h"

class Progress;

// The common column pairs of the last kozattr call, written by kozattr and
// read by join: pair p joins column kozm1[p] of the first table with column
// kozm2[p] of the second. reset_join_state() empties both.
extern std::vector<std::size_t> kozm1;
extern std::vector<std::size_t> kozm2;
void reset_join_state();

// Takes a join's result: the header once, then the rows in blocks. Blocks
// are filled on any thread, each with consecutive rows of the result, and
// handed back to the sink in the result's order on the thread that called
// the join.
class RowSink {
 public:
  class Block {
   public:
    virtual ~Block() = default;
    // One row: as many cells as the header has columns.
    virtual void row(const Cell* cells) = 0;
    // One row as `count` runs of its cells: each run is the text of one or
    // more cells with ',' between them, as a row's text holds them, and
    // ends where its last cell's text ends; an empty run is an empty cell.
    // By default the runs are split into cells for row().
    virtual void runs(const std::string_view* runs, std::size_t count);
  };

  virtual ~RowSink() = default;
  virtual void header(const std::vector<std::string_view>& header_texts) = 0;
  // A new, empty block; called from any thread.
  virtual std::unique_ptr<Block> block() = 0;
  // Adds a filled block's rows behind those of the blocks added before.
  virtual void add(std::unique_ptr<Block> block) = 0;
};

// One join of a chain, laid out from the headers alone: the common column
// pairs that kozattr finds between the result so far and the next table,
// where each column of the join's result comes from, and the result's
// header texts.
struct PlannedJoin {
  std::vector<std::size_t> first_columns;   // kozm1 of that join
  std::vector<std::size_t> second_columns;  // kozm2 of that join
  // Where each column of the result comes from: table 0 the first (the
  // result so far), 1 the second.
  std::vector<Origin> sources;
  std::vector<std::string> header;
  // The common pairs (positions in first_columns) whose two copies the merge
  // never meets, so that the result writes both: a header not in ascending
  // order of header text, or one that names a column twice.
  std::vector<std::size_t> unmet;
};

// The joins of a chain of `tables`, left to right, one for each table after
// the first. Leaves kozm1 and kozm2 as the last join's kozattr left them.
std::vector<PlannedJoin> plan_chain(const std::vector<const tabla*>& tables);

// Records every pair of equal header texts of the two tables in kozm1 and
// kozm2, ordered by the first table's column, then the second's; returns the
// number of pairs.
std::size_t kozattr(const tabla& first, const tabla& second);

// The natural join of `first` and `second`: the rows of `first` in order,
// each followed by its matching rows of `second` in order, with the two
// column lists merged by header text. Hands the result to `sink`. The rows of
// `first` are shared out among threads in pieces; the result is the same on
// any number of them. Tells `progress`, if given, how many rows of `first`
// are done.
void join(const tabla& first, const tabla& second, RowSink& sink, Progress* progress = nullptr);

// The same join, replacing the content of `target` with its result, whose
// rows' text the table then holds itself (tabla::row_bytes).
void join(const tabla& first, const tabla& second, tabla& target, Progress* progress = nullptr);

// The relations a chain makes on its way to its result, for a caller that
// shows them: for each join but the last, the number of rows of its
// relation and its first rows (at most `shown`), as their cells' texts, in
// the order of joining one table at a time; and for every join, the last
// one's result included, what its first rows (at most `numbered`) are made
// of: for each row, the number of its row in each table joined so far (as
// TableRows numbers them), first table first. join_chain fills it from its
// own run and sets `seen`, except where a table has no rows, when it stops
// before joining anything.
struct ChainSteps {
  struct Relation {
    std::size_t count = 0;
    std::vector<std::vector<std::string>> rows;
  };
  struct Made {
    std::size_t count = 0;           // rows of the join's relation
    std::vector<RowNumber> numbers;  // join + 2 numbers a row
  };
  std::size_t shown = 0;
  std::size_t numbered = 0;
  bool seen = false;
  std::vector<Relation> relations;
  std::vector<Made> made;
};

// Joins the tables left to right, the latest result always the first
// operand, and hands the final result to `sink`; a single table is the
// result as it is. The chain is done in one pass: every later table is
// indexed, then each row of the first table is looked up in the second
// table's index, each match in the third's, and so on, which gives the rows
// in the order of joining one table at a time without ever holding an
// intermediate result. Tells `progress`, if given, how far it is, and
// fills `steps`, if given, with the relations on the way.
void join_chain(std::span<const tabla> inputs, RowSink& sink, Progress* progress = nullptr,
                ChainSteps* steps = nullptr);
void join_chain(const std::vector<const tabla*>& tables, RowSink& sink,
                Progress* progress = nullptr, ChainSteps* steps = nullptr);

// The files a chain's join through temporary files may have open at once
// on thread_count() threads, those it holds beside its partitions' included.
std::size_t most_open_files();
