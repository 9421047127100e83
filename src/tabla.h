#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// White space as the input format knows it: space, tab, line feed, vertical
// tab, form feed and carriage return. No other byte, none from 128 up.
constexpr bool is_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline constexpr auto kWhiteSpace = [] {
  std::array<bool, 256> white{};
  for (int c = 0; c < 256; ++c) white[c] = is_white_space(static_cast<unsigned char>(c));
  return white;
}();

// The bytes that end a cell's text: ',' and white space.
inline constexpr auto kCellEnd = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 256; ++c) ends[c] = c == ',' || is_white_space(static_cast<unsigned char>(c));
  return ends;
}();

// Finding the first byte of a kind eight bytes at a time. A word's bytes
// that may be of the kind are flagged by carries that never miss one but
// may flag a byte above a flagged one, so each flagged byte is looked up in
// the kind's table. Only bytes below `limit` are loaded a word at a time.
namespace scan {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// The first byte at or after `p` and before `limit` that `kind` holds, or
// `limit`; bytes below 0x21 and those equal to `also` may be of the kind.
template <unsigned char kAlso>
inline const char* find(const char* p, const char* limit, const std::array<bool, 256>& kind) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; limit - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t same = word ^ (kOnes * kAlso);
      std::uint64_t flagged = (((word - kOnes * 0x21) & ~word) | ((same - kOnes) & ~same)) & kHighs;
      for (; flagged != 0; flagged &= flagged - 1) {
        const char* at = p + std::countr_zero(flagged) / 8;
        if (kind[static_cast<unsigned char>(*at)]) return at;
      }
    }
  }
  while (p < limit && !kind[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace scan

// The first white-space byte at or after `p` and before `limit`, or
// `limit`.
inline const char* word_end(const char* p, const char* limit) {
  return scan::find<' '>(p, limit, kWhiteSpace);
}

// The first byte that ends a cell (see kCellEnd) at or after `p`, which a
// white-space byte follows somewhere; only bytes below `limit` are read
// eight at a time.
inline const char* cell_end(const char* p, const char* limit) {
  p = scan::find<','>(p, limit, kCellEnd);
  while (!kCellEnd[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// A cell is a pointer to its first byte; its text runs up to the first ','
// or white-space byte. No cell ever holds either, so a table can point
// straight into the input held in memory instead of copying every value.
class Cell {
 public:
  Cell() = default;
  explicit Cell(const char* first) : first_(first) {}

  std::string_view text() const {
    const char* end = first_;
    while (!kCellEnd[static_cast<unsigned char>(*end)]) ++end;
    return {first_, static_cast<std::size_t>(end - first_)};
  }
  const char* data() const { return first_; }

 private:
  static constexpr char kEmpty = ',';
  const char* first_ = &kEmpty;
};

// Whether two cells hold the same text, in one pass over both.
inline bool same_text(Cell a, Cell b) {
  auto p = reinterpret_cast<const unsigned char*>(a.data());
  auto q = reinterpret_cast<const unsigned char*>(b.data());
  while (*p == *q && !kCellEnd[*p]) {
    ++p;
    ++q;
  }
  return kCellEnd[*p] && kCellEnd[*q];
}

// A data row is a word of the input (it ends at white space) of values
// separated by ','. Splits the row whose text starts at `row` into `columns`
// cells (at least one): its values in columns 0, 1, ...; columns the word
// does not reach are empty, values beyond the last column are dropped.
// Returns the byte behind the word.
inline const char* split_row(const char* row, Cell* cells, std::size_t columns) {
  auto p = reinterpret_cast<const unsigned char*>(row);
  cells[0] = Cell(row);
  std::size_t column = 1;
  for (; !kWhiteSpace[*p]; ++p)
    if (*p == ',' && column < columns) cells[column++] = Cell(reinterpret_cast<const char*>(p + 1));
  for (; column < columns; ++column) cells[column] = Cell();
  return reinterpret_cast<const char*>(p);
}

// The cell in `column` of the row whose text starts at `row`, as split_row
// would make it.
inline Cell row_cell(const char* row, std::size_t column) {
  auto p = reinterpret_cast<const unsigned char*>(row);
  for (; column > 0; ++p) {
    if (kWhiteSpace[*p]) return Cell();
    if (*p == ',') --column;
  }
  return Cell(reinterpret_cast<const char*>(p));
}

// A row number names one data row of a table: the offset of the row's
// first byte in the table's text (tabla::adat), or in the text a TableRows
// reads. The numbers of a table's rows ascend in the table's order, which
// is what the join's output order rests on. TableRows reads a row by its
// number.
using RowNumber = std::uint64_t;

// Where a column of a row made of several tables' rows comes from: a
// column of one of those tables, numbered in the order they are joined (0
// the first; in one join of a chain, 0 the result so far and 1 the table
// joined to it).
struct Origin {
  std::size_t table;
  std::size_t column;
};

// A relation: a header of column definitions (name and type glued together,
// one a cell) and data rows as text, split into cells only where they are
// read (TableRows, TableCells). A row is a word (it ends at white space) of
// values separated by ','; rows are separated by white space. The text is
// the input's, or, for a join's result, the table's own.
struct tabla {
  tabla() = default;
  // The header cells point into header_bytes, and `adat` into the input's
  // text or row_bytes: a copy would point into the original's bytes. A move
  // keeps both vectors' buffers, so the views stay valid.
  tabla(const tabla&) = delete;
  tabla& operator=(const tabla&) = delete;
  tabla(tabla&&) = default;
  tabla& operator=(tabla&&) = default;

  // The data rows' text: a white-space byte follows each in memory, the
  // last one's perhaps just behind the view.
  std::string_view adat;
  // Rows in use, the header included: 0 for a table that holds nothing
  // yet, 1 for a header alone, and one more for each data row in `adat`.
  std::size_t sorok = 0;
  std::size_t oszlopok = 0;
  // The texts of the header cells, each followed by ','.
  std::vector<char> header_bytes;
  std::vector<Cell> header_cells;
  // The text of data rows the table holds itself (a join's result), which
  // `adat` then views; empty where it views the input's text.
  std::vector<char> row_bytes;

  std::size_t data_rows() const { return sorok > 0 ? sorok - 1 : 0; }
  // Takes `rows` data rows kept as `text` behind the header.
  void set_rows(std::string_view text, std::size_t rows) {
    adat = text;
    sorok = rows + 1;
  }

  std::string_view header(std::size_t column) const { return header_cells[column].text(); }
  // Every column's header text, in order.
  std::vector<std::string_view> header_texts() const;

  // Makes the header from the column definitions in `header_texts` (which
  // hold no ','), replacing the one before; leaves the data rows alone.
  void set_header(const std::vector<std::string_view>& header_texts);
};
