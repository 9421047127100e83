#pragma once

// The rows of a join chain's result as the numbers of their tables' rows,
// and how their bytes are laid out from those rows' texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "row_index.h"
#include "tabla.h"

// The key cells of a join's probing rows, as RowIndex::probe asks for
// them: rows of a chain's result so far, each the numbers of its rows in
// the tables joined so far, with its key the cells at `key`. Each row's key
// cells are found once, ahead of the probe, which hashes them and then
// compares them.
class KeyCells {
 public:
  // Finds the key cells of `count` rows, `width` numbers each (as
  // TableRows names rows).
  void find(const std::vector<TableRows>& tables, const std::vector<Origin>& key,
            const RowNumber* numbers, std::size_t width, std::size_t count);

  std::size_t rows() const { return rows_; }
  Cell cell(std::size_t r, std::size_t p) const { return cells_[r * columns_ + p]; }
  std::uint64_t hash(std::size_t r) const {
    return hash_key(columns_, [&](std::size_t p) { return cell(r, p); });
  }
  void prefetch(std::size_t r) const {
    for (std::size_t p = 0; p < columns_; ++p) __builtin_prefetch(cell(r, p).data());
  }

 private:
  std::vector<Cell> cells_;
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
};

// How a result row is made of its tables' rows: the result's columns cut
// into segments, each a run of consecutive columns of one table. A
// segment of a row is one run of bytes of its text, commas included, so
// that a result row is copied in as many pieces as it has segments. The
// runs themselves are made by a RowRuns.
class RowLayout {
 public:
  RowLayout(const std::vector<Origin>& origins, const std::vector<TableRows>& tables);

  std::size_t columns() const { return columns_; }

 private:
  friend class RowRuns;

  struct Segment {
    std::size_t table;
    std::size_t first;
    std::size_t last;
    bool starts_row;  // the first segment of its table
  };

  const std::vector<TableRows>& tables_;
  std::size_t columns_;
  std::vector<Segment> segments_;
};

// The runs of result rows, one row after another, as a RowLayout makes
// them, with what making them works in. A thread makes its own.
class RowRuns {
 public:
  explicit RowRuns(const RowLayout& layout)
      : layout_(layout),
        cursors_(layout.tables_.size()),
        kept_(layout.segments_.size()),
        runs_(layout.columns()) {}
  RowRuns(const RowRuns&) = delete;
  RowRuns& operator=(const RowRuns&) = delete;

  const RowLayout& layout() const { return layout_; }

  // The runs of the result row whose tables' rows are numbered numbers[0],
  // numbers[1], ...; they hold until the next call.
  std::span<const std::string_view> of(const RowNumber* numbers);

 private:
  // Where the reading of a table's row has got to: the first byte of cell
  // `column`, or the row's end.
  struct Cursor {
    const char* at = nullptr;
    std::size_t column = 0;
    bool ended = false;
  };

  // What a segment's runs were for the row it last read: at most one run
  // of bytes, then empty runs for the columns the row's text does not
  // reach. Result rows that follow one another often share a row (a
  // probing row and its matches); its runs are then taken as they were.
  struct Kept {
    RowNumber number = ~RowNumber{0};
    std::string_view run;  // no data where there is no run
    std::size_t empties = 0;
  };

  const RowLayout& layout_;
  std::vector<Cursor> cursors_;  // one a table
  std::vector<Kept> kept_;       // one a segment
  std::vector<std::string_view> runs_;
};
