#pragma once

// The probe loop of every join: rows of a first table taken through a
// chain's joins, each join's matches looked up in the next, and the last
// join's result rows handed to an output. The one-pass join's output lays
// them out into blocks of the result (one_pass.cpp); a partition's probe in
// a join through files writes them as groups of matched cells
// (file_join_probe.cpp).

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain_rows.h"
#include "row_index.h"

// Rows of an intermediate result gathered before they go on to the next
// join: enough for the next index's batched lookups, few enough for a cache.
constexpr std::size_t kLevelRows = 1 << 9;
// Result rows ahead of the one being copied whose rows' texts are fetched:
// the index's own fetches of a key's rows are often dropped, as it asks for
// more at once than a core can have under way.
constexpr std::size_t kEmitAhead = 8;

// One join of a chain, after its first table: where the key columns of the
// result so far come from, and the join's table indexed by its own.
struct Step {
  std::vector<Origin> key;
  std::vector<std::size_t> index_columns;
  std::unique_ptr<RowIndex> index;
};

// The rows of the relations on the way that a piece of the first table
// gave: their count and the numbers of the first ones, one list for each
// join but the last.
struct SeenRows {
  std::size_t count = 0;
  std::vector<RowNumber> numbers;  // step + 2 numbers a row
};

// What a thread keeps while it takes a piece of the first table through a
// chain's joins: each join's result rows gathered so far and their key
// cells, and where a result row's runs are made.
struct Scratch {
  std::vector<std::vector<RowNumber>> joined;
  std::vector<KeyCells> keys;
  std::optional<RowRuns> runs;

  void fit(std::size_t steps) {
    if (joined.size() < steps) joined.resize(steps);
    if (keys.size() < steps) keys.resize(steps);
    runs.reset();
  }

  // The runs of the result row numbered `numbers`, as `layout` makes it;
  // they hold until the next call.
  std::span<const std::string_view> runs_of(const RowLayout& layout, const RowNumber* numbers) {
    if (!runs || &runs->layout() != &layout) runs.emplace(layout);
    return runs->of(numbers);
  }
};

// What every piece's pipeline reads: the chain's steps, its tables' rows,
// and where the result's cells come from.
struct Joins {
  const std::vector<Step>& steps;
  const std::vector<TableRows>& tables;
  const RowLayout& layout;
};

// The relations on the way that a pipeline counts, one for each join, and
// how many of their first rows it keeps the numbers of.
struct Seen {
  std::vector<SeenRows>* relations = nullptr;
  std::size_t shown = 0;
};

// Takes rows of the first table, or of an intermediate result, through the
// joins of a chain, one after another: every match of one join is looked up
// in the next, in the order of the rows and of their matches, which is the
// order of joining the tables one at a time. Each join's result rows are
// gathered a few hundred at a time, then taken on together, so that the
// index lookups are batched; the last join's rows go to `out` the same
// way. A row on its way is only the numbers of its tables' rows.
//
// `Out` takes the last join's result rows: row(numbers, scratch) for each,
// in order; gathered like every level's where Out::kGathers, so that their
// texts are fetched a few rows ahead. An output that reads only the
// matches' texts, which the probe has just fetched, takes them as the probe
// finds them instead, each probing row's between open(row) and close(row),
// `row` its place among the rows of the run() call that gave it (of the
// first table's, in a pipeline of one join); it counts no relations on the
// way. Where
// Out::kSplitsHot, a row of the last join's probing side whose matches
// Out::hot() calls many goes to Out::lay_out_hot() whole instead, with the
// rows gathered before it handed on first.
template <class Out>
class Pipeline {
 public:
  // Counts the rows of each join's relation in `seen`, if it has any.
  Pipeline(const Joins& joins, Scratch& scratch, Out& out, Seen seen = {})
      : steps_(joins.steps),
        tables_(joins.tables),
        scratch_(scratch),
        out_(out),
        seen_(seen.relations),
        shown_(seen.shown) {
    scratch_.fit(steps_.size());
  }

  // Takes `count` rows of the result before join `step` (step + 1 numbers
  // a row) through that join and the ones after it.
  void run(std::size_t step, const RowNumber* rows, std::size_t count) {
    const std::size_t width = step + 1;
    if (seen_ && step > 0) see(step - 1, rows, count, width);
    if (step == steps_.size()) {
      for (std::size_t row = 0; row < count; ++row) {
        if (row + kEmitAhead < count)
          for (std::size_t t = 0; t < width; ++t)
            prefetch_row(tables_[t], rows[(row + kEmitAhead) * width + t]);
        out_.row(rows + row * width, scratch_);
      }
      return;
    }
    const Step& join = steps_[step];
    // The level's rows, kLevelRows at most, written in place: the buffer
    // keeps its size from one batch to the next.
    std::vector<RowNumber>& joined = scratch_.joined[step];
    const std::size_t full = kLevelRows * (width + 1);
    if (joined.size() < full) joined.resize(full);
    RowNumber* const level = joined.data();
    std::size_t used = 0;
    const RowIndex& index = *join.index;
    const bool last = step + 1 == steps_.size();
    const auto add = [&](const RowNumber* mine, RowNumber number) {
      std::copy_n(mine, width, level + used);
      level[used + width] = number;
      used += width + 1;
      if (used == full) {
        run(step + 1, level, kLevelRows);
        used = 0;
      }
    };
    KeyCells& keys = scratch_.keys[step];
    keys.find(tables_, join.key, rows, width, count);
    index.probe(keys, 0, count, [&](std::size_t row, Matches matches) {
      const RowNumber* mine = rows + row * width;
      if constexpr (Out::kSplitsHot) {
        if (last && out_.hot(RowIndex::count(matches))) {
          if (used > 0) run(step + 1, level, used / (width + 1));
          used = 0;
          if (seen_) see_hot(step, index, mine, width, matches);
          out_.lay_out_hot(index, mine, width, matches);
          return;
        }
      }
      if constexpr (!Out::kGathers) {
        if (last) {
          std::copy_n(mine, width, level);
          out_.open(row);
          index.each(matches, [&](RowNumber number) {
            level[width] = number;
            out_.row(level, scratch_);
          });
          out_.close(row);
          return;
        }
      }
      index.each(matches, [&](RowNumber number) { add(mine, number); });
    });
    if (used > 0) run(step + 1, level, used / (width + 1));
  }

 private:
  void see(std::size_t join, const RowNumber* rows, std::size_t count, std::size_t width) {
    SeenRows& seen = (*seen_)[join];
    seen.count += count;
    const std::size_t kept = seen.numbers.size() / width;
    if (kept < shown_)
      seen.numbers.insert(seen.numbers.end(), rows, rows + std::min(count, shown_ - kept) * width);
  }

  // The rows that a hot key's matches make in the last join, which do not
  // pass run().
  void see_hot(std::size_t join, const RowIndex& index, const RowNumber* mine, std::size_t width,
               const Matches& matches) {
    SeenRows& seen = (*seen_)[join];
    const std::size_t count = RowIndex::count(matches);
    const std::size_t kept = seen.numbers.size() / (width + 1);
    const std::size_t more = kept < shown_ ? std::min(count, shown_ - kept) : 0;
    if (more > 0)
      index.each(index.part(matches, 0, more), [&](RowNumber number) {
        seen.numbers.insert(seen.numbers.end(), mine, mine + width);
        seen.numbers.push_back(number);
      });
    seen.count += count;
  }

  const std::vector<Step>& steps_;
  const std::vector<TableRows>& tables_;
  Scratch& scratch_;
  Out& out_;
  std::vector<SeenRows>* seen_;
  std::size_t shown_;
};
