#include "chain_rows.h"

#include <algorithm>

void KeyCells::find(const std::vector<TableRows>& tables, const std::vector<Origin>& key,
                    const RowNumber* numbers, std::size_t width, std::size_t count) {
  // Rows from an earlier join lie anywhere in their tables: their texts are
  // fetched a few rows ahead.
  constexpr std::size_t kAhead = 8;
  columns_ = key.size();
  cells_.resize(count * columns_);
  for (std::size_t r = 0; r < count; ++r) {
    if (r + kAhead < count)
      for (const Origin& origin : key)
        __builtin_prefetch(
            tables[origin.table].address(numbers[(r + kAhead) * width + origin.table]));
    for (std::size_t p = 0; p < columns_; ++p) {
      const Origin& origin = key[p];
      cells_[r * columns_ + p] =
          tables[origin.table].cell(numbers[r * width + origin.table], origin.column);
    }
  }
}

RowLayout::RowLayout(const std::vector<Origin>& origins, const std::vector<TableRows>& tables)
    : tables_(tables), columns_(origins.size()) {
  std::vector<bool> seen(tables.size());
  for (const Origin& origin : origins) {
    if (!segments_.empty()) {
      Segment& last = segments_.back();
      if (last.table == origin.table && last.last + 1 == origin.column) {
        ++last.last;
        continue;
      }
    }
    segments_.push_back({origin.table, origin.column, origin.column, !seen[origin.table]});
    seen[origin.table] = true;
  }
}

std::span<const std::string_view> RowRuns::of(const RowNumber* numbers) {
  // An empty cell where a row's text ends before the column.
  static constexpr char kEmpty = ',';
  std::string_view* const runs = runs_.data();
  std::size_t count = 0;
  for (std::size_t s = 0; s < layout_.segments_.size(); ++s) {
    const RowLayout::Segment& segment = layout_.segments_[s];
    const TableRows& rows = layout_.tables_[segment.table];
    const RowNumber number = numbers[segment.table];
    if (!rows.as_text()) {
      for (std::size_t column = segment.first; column <= segment.last; ++column)
        runs[count++] = rows.cell(number, column).text();
      continue;
    }
    // The segments of a table's row are read together, so a row whose
    // first segment is kept has all of them kept.
    Kept& same = kept_[s];
    if (same.number == number) {
      if (same.run.data() != nullptr) runs[count++] = same.run;
      for (std::size_t e = 0; e < same.empties; ++e) runs[count++] = {&kEmpty, 0};
      continue;
    }
    same = {number, {}, 0};
    // A table's columns come in ascending order: each segment reads on
    // from where the one before it in the same row stopped.
    Cursor& cursor = cursors_[segment.table];
    if (segment.starts_row) cursor = {static_cast<const char*>(rows.address(number)), 0, false};
    const char* p = cursor.at;
    std::size_t column = cursor.column;
    bool ended = cursor.ended;
    for (; !ended && column < segment.first; ++column) {
      p = cell_end(p, rows.limit());
      if (*p == ',') {
        ++p;
      } else {
        ended = true;
        break;
      }
    }
    if (!ended) {
      const char* const start = p;
      for (;;) {
        p = cell_end(p, rows.limit());
        if (column == segment.last || *p != ',') break;
        ++p;
        ++column;
      }
      const std::string_view run(start, static_cast<std::size_t>(p - start));
      runs[count++] = run;
      same.run = run;
      ended = *p != ',';
      if (!ended) ++p;
      ++column;
    }
    // Columns the row's text does not reach are empty.
    for (column = std::max(column, segment.first); column <= segment.last; ++column) {
      runs[count++] = {&kEmpty, 0};
      ++same.empties;
    }
    cursor = {p, column, ended};
  }
  return {runs, count};
}
