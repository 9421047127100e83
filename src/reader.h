#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.h"
#include "tabla.h"

class Progress;

// What one pass over a text tells the reader of it, so that it need not
// pass over the text again: for each block of the text, the data rows
// (words) that begin in it and where its first '(' is. The text is
// surveyed on every core, a piece of whole blocks by each call to
// survey(); the reader then scans only the block it starts in and the one
// it stops in.
class TextSurvey {
 public:
  static constexpr std::size_t kPieceBytes = std::size_t{16} << 20;
  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

  // Blocks of `piece_bytes` where that is less than kBlockBytes; otherwise
  // `piece_bytes` is a multiple of kBlockBytes.
  explicit TextSurvey(std::string_view text, std::size_t piece_bytes = kPieceBytes);

  std::size_t pieces() const { return (text_.size() + piece_bytes_ - 1) / piece_bytes_; }
  std::string_view piece(std::size_t p) const {
    return text_.substr(p * piece_bytes_, piece_bytes_);
  }
  // Surveys piece `p`; returns whether it holds a NUL byte. Different
  // pieces may be surveyed at the same time.
  bool survey(std::size_t p);

  // The first '(' at or after `from` in the text, or nullptr.
  const char* next_open(const char* from) const;
  // The words that begin from `from` up to `to`, as count_rows counts them
  // in the text between the two.
  std::size_t words(const char* from, const char* to) const;

 private:
  std::string_view text_;
  std::size_t piece_bytes_;
  std::size_t block_bytes_;
  std::vector<std::uint32_t> starts_;  // of words, each a byte behind white space
  std::vector<std::size_t> opens_;     // the first '(' of each block, or SIZE_MAX
};

// The input file held whole in memory and read from front to back. Both
// reading primitives skip white space; once a read has marked the input as
// ended, every later read finds nothing.
class Input {
 public:
  explicit Input(std::string_view bytes);
  // Takes the file's bytes as they were read.
  explicit Input(BigVector<char> bytes);
  // Reads `text` where it lies (a mapped file), which must be followed in
  // memory by a white-space byte and outlive the input. With `survey` of
  // the same text, read_rows takes its counts and headers from there.
  struct Borrowed {};
  Input(std::string_view text, Borrowed, const TextSurvey* survey = nullptr);

  // The file's bytes.
  std::string_view bytes() const { return {text_, size_}; }
  bool ended() const { return ended_; }
  // The offset of the next byte to read.
  std::size_t position() const { return position_; }
  // Where the word that the last read_rows stopped at, the first word of a
  // header, begins; nothing if it found no such word.
  std::optional<std::size_t> header_start() const { return header_start_; }

  // Reads the next byte that is not white space into `kar`. When only white
  // space is left, leaves `kar` alone, marks the input as ended and returns
  // false. Taking the last byte of the file does not mark the end.
  bool read_char();

  // Takes the data rows up to the next header: the bytes from here to the
  // first word that holds '(', where the input then stands. Without such a
  // word, takes the rest and marks the input as ended. Counts the rows
  // (words) into `rows`, if given.
  std::string_view read_rows(std::size_t* rows = nullptr);

  // Reads the next run of bytes that are not white space. A word that runs
  // up to the end of the file marks the input as ended; when only white
  // space is left, there is no word and the input is marked as ended.
  std::optional<std::string_view> read_word();

 private:
  // The file's size_ bytes and one line feed behind them, so that a cell at
  // the very end of the file still ends in white space.
  BigVector<char> bytes_;
  std::size_t size_;
  const char* text_;
  std::size_t position_ = 0;
  std::optional<std::size_t> header_start_;
  bool ended_ = false;
  const TextSurvey* survey_ = nullptr;
};

// Why an input cannot be read, and where: `offset` is the byte of the text
// where the faulty part begins, or the text's size where the text runs out
// before something it needs.
struct Fault {
  std::size_t offset = 0;
  std::string what;
};

// Reading state shared by beolvas, feltolt and betolt, one call after another:
// `kar` is the last byte read by Input::read_char; `str` is the header text of
// the table that betolt reads next. reset_reader_state() empties both.
extern char kar;
extern std::string str;
void reset_reader_state();

// Reads the query: five bytes that are skipped, then names separated by ','
// up to ')'. Returns the names (nevek) in query order; nothing if the input
// ends first or the query names no relation, and then says why in `fault`,
// if given. Leaves ')' in `kar`.
std::optional<std::vector<std::string>> beolvas(Input& in, Fault* fault = nullptr);

// Reads the first table's header into `str`, dropping white space, from the
// table name through the ')' that balances its first '('. Returns false if
// the input ends first.
bool feltolt(Input& in);

// Fills `table` with the header in `str` and the data rows that follow it,
// counted and left as text where they lie (tabla::adat), then reads the
// next table's header into `str`. Returns whether `str` now holds that
// header complete (see header_complete). Tells `progress`, if given, how
// far into the input the rows reach.
bool betolt(tabla& table, Input& in, Progress* progress = nullptr);

// Reads the `count` tables that follow the query: feltolt, then betolt for
// each. Nothing if the input ends before a table's header is complete, and
// then says why in `fault`, if given. Puts the offset of each table's
// header into `header_starts`, if given.
std::optional<std::vector<tabla>> read_tables(Input& in, std::size_t count,
                                              Progress* progress = nullptr, Fault* fault = nullptr,
                                              std::vector<std::size_t>* header_starts = nullptr);

// Data rows are words separated by white space, one row a word.

// Cuts data rows into about `count` pieces, at white space.
std::vector<std::string_view> cut_rows(std::string_view rows, std::size_t count);

// The number of data rows (words) in `rows`, which starts between words.
std::size_t count_rows(std::string_view rows);

// Calls visit(row) with the first byte of each data row (word) in `rows`,
// in order.
template <class Visit>
void each_row(std::string_view rows, Visit visit) {
  const char* at = rows.data();
  const char* const end = at + rows.size();
  for (;;) {
    while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
    if (at == end) return;
    visit(at);
    at = word_end(at, end);
  }
}

// A table's data rows split into cells, for a reader that wants a row's
// cells by its place (0 the first, in the table's order) rather than by its
// number: the tests and the page. Holds the cells; points into the table's
// text.
class TableCells {
 public:
  // Splits the first `most` data rows of `table`, all by default.
  explicit TableCells(const tabla& table, std::size_t most = SIZE_MAX);

  std::size_t rows() const { return numbers_.size(); }
  Cell cell(std::size_t row, std::size_t column) const { return cells_[row * width_ + column]; }
  // The row's number (see RowNumber).
  RowNumber number(std::size_t row) const { return numbers_[row]; }
  // The place of the row numbered `number`, or rows() where no row split
  // has that number.
  std::size_t place(RowNumber number) const;

 private:
  std::size_t width_;
  std::vector<RowNumber> numbers_;
  std::vector<Cell> cells_;
};

// Whether `text` holds a '(' and, scanned from there, the ')' that balances it.
bool header_complete(std::string_view text);
