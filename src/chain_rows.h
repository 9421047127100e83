#pragma once

// The rows of a join chain's result as the numbers of their tables' rows,
// and how their bytes are laid out from those rows' texts.

#include <cstddef>
#include <cstdint>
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
// that a result row is copied in as many pieces as it has segments.
class RowLayout {
 public:
  // Where the reading of a row's text has got to: the first byte of cell
  // `column`, or the row's end.
  struct Cursor {
    const char* at;
    std::size_t column;
    bool ended;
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

  RowLayout(const std::vector<Origin>& origins, const std::vector<TableRows>& tables);

  std::size_t columns() const { return columns_; }
  std::size_t segments() const { return segments_.size(); }

  // Puts the runs of the result row whose tables' rows are numbered
  // numbers[0], numbers[1], ... into `runs` (room for columns() of them)
  // and returns their count; `cursors` has room for one a table, `kept`
  // for one a segment (kept from the row before, or new).
  std::size_t runs(const RowNumber* numbers, Cursor* cursors, Kept* kept,
                   std::string_view* runs) const;

 private:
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
