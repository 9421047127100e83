#pragma once

// What a join through files writes and reads: its temporary files, each
// written at its end through a buffer and read mapped (`Spill`), the room
// the budget leaves them in the system's cache (`SpillPlace`), the numbers
// that the heads of its groups are made of, and the rows of either side of
// the join, as words of the input or lines of the join before (`Rows`).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os.h"
#include "reader.h"
#include "tabla.h"

// A temporary file could not be made, or written in full (a full disk).
class SpillFailed : public std::exception {
 public:
  const char* what() const noexcept override { return "a temporary file could not be written"; }
};

// The joined rows of one probing row with matches are written as a group:
// its rows, each ended by '\n', go to a file of bodies, and its head to a
// file of heads: how many probing rows without matches come between it and
// the group before, and the body's length in bytes, each number seven bits
// a byte, low bits first. A row without matches has no group: on a budget
// that cuts a partition into chunks, a probing row matches in one chunk or
// few, and the merge, which visits a row's every chunk, passes the others
// by a comparison. The merge reads only the heads, on one thread; the
// bodies are read where the rows are laid out, on every core.
inline void put_number(std::string& out, std::size_t number) {
  while (number >= 0x80) {
    out += static_cast<char>((number & 0x7f) | 0x80);
    number >>= 7;
  }
  out += static_cast<char>(number);
}

// The number put_number wrote at `at`; moves `at` behind it.
inline std::size_t take_number(const char*& at) {
  std::size_t number = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    number |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return number;
  }
}

// The bytes put_number takes for `number`.
inline std::size_t number_length(std::size_t number) {
  std::size_t length = 1;
  for (; number >= 0x80; number >>= 7) ++length;
  return length;
}

// The byte behind the line that starts at `at`, in a text whose every line
// ends with '\n' before `end`.
inline const char* after_line(const char* at, const char* end) {
  return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at))) + 1;
}

// Where a chain's temporary files go: their folder, and how many of their
// bytes may stay in the system's cache, the room the budget leaves there.
// The files take room as they are written and give it back as they go; a
// file that finds none left is written behind from then on.
class SpillPlace {
 public:
  SpillPlace(std::string folder, std::size_t cached) : folder_(std::move(folder)), left_(cached) {}
  const std::string& folder() const { return folder_; }
  bool take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::string folder_;
  std::atomic<std::size_t> left_;
};

// A temporary file written at its end through a buffer.
class Spill {
 public:
  Spill(SpillPlace& place, std::size_t buffer)
      : place_(place), file_(place.folder()), capacity_(buffer) {
    if (!file_.is_open()) throw SpillFailed();
  }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill() { place_.give(cached_); }

  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity_) flush();
    if (bytes.size() >= capacity_) {
      to_file(bytes);
      return;
    }
    // Never more than the buffer's size: grown by doubling it could take
    // twice that, and the buffers are sized from the budget.
    if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
    buffer_ += bytes;
  }
  void flush() {
    if (!buffer_.empty()) to_file(buffer_);
    buffer_.clear();
  }
  // Writes what is buffered and gives the buffer back: the file is only
  // read from now on, mapped, and so ends in a line feed (os::MappedFile).
  void finish() {
    write("\n");
    flush();
    std::string().swap(buffer_);
  }
  std::size_t size() const { return file_.size() + buffer_.size(); }
  const os::TempFile& file() const { return file_; }

 private:
  void to_file(std::string_view bytes) {
    if (!behind_) {
      if (place_.take(bytes.size())) {
        cached_ += bytes.size();
      } else {
        behind_ = true;
        file_.write_behind();
      }
    }
    if (!file_.write(bytes)) throw SpillFailed();
  }

  SpillPlace& place_;
  os::TempFile file_;
  std::size_t capacity_;
  std::string buffer_;
  std::size_t cached_ = 0;  // bytes written while there was room for them
  bool behind_ = false;
};

// `lines`, each ended by '\n', in pieces of whole lines of at most `bytes`
// each, but where a line alone is longer.
std::vector<std::string_view> cut_lines(std::string_view lines, std::size_t bytes);

// The rows of a side of a join, in order: a table of the input (words
// between white space), or the result of the join before, one line a row,
// from its file mapped.
class Rows {
 public:
  Rows(const tabla& table) : text_(table.adat), words_(true), columns_(table.oszlopok) {}
  Rows(std::string_view lines, std::size_t columns)
      : text_(lines), words_(false), columns_(columns) {}

  std::size_t columns() const { return columns_; }
  bool words() const { return words_; }
  // The bytes of the rows' text.
  std::size_t bytes() const { return text_.size(); }

  // The rows' text in pieces of whole rows of about `bytes` each, in order:
  // the same pieces every time, and those of cut_rows or cut_lines. Pieces
  // of words are cut where each is asked for, on the thread that asks:
  // cutting them all at once would read a page of a mapped input at every
  // cut on one thread, and the system reads ahead around each such page,
  // which under a memory cap is most of the text read once more.
  class Pieces {
   public:
    Pieces(const Rows& rows, std::size_t bytes)
        : text_(rows.text_),
          words_(rows.words_),
          count_(words_ ? text_.size() / bytes + 1 : 0),
          lines_(words_ ? std::vector<std::string_view>() : cut_lines(text_, bytes)) {}
    std::size_t size() const { return words_ ? count_ : lines_.size(); }
    std::string_view operator[](std::size_t i) const {
      if (!words_) return lines_[i];
      const char* const first = cut(i);
      return {first, static_cast<std::size_t>(cut(i + 1) - first)};
    }

   private:
    // Where piece `i` begins, as cut_rows cuts: at the white space at or
    // after its share of the text.
    const char* cut(std::size_t i) const {
      if (i == 0) return text_.data();
      using Wide = unsigned __int128;
      const char* const end = text_.data() + text_.size();
      const char* at = text_.data() + static_cast<std::size_t>(Wide{text_.size()} * i / count_);
      while (at < end && !kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
      return at;
    }

    std::string_view text_;
    bool words_;
    std::size_t count_;
    std::vector<std::string_view> lines_;
  };
  Pieces pieces(std::size_t bytes) const { return Pieces(*this, bytes); }

  // Calls visit(row) with the first byte of each row of `piece`, in order.
  template <class Visit>
  void starts(std::string_view piece, Visit visit) const {
    if (words()) {
      each_row(piece, visit);
      return;
    }
    const char* const end = piece.data() + piece.size();
    for (const char* at = piece.data(); at < end;) {
      visit(at);
      at = after_line(at, end);
    }
  }

  // Calls take(text, cells) for each row of `piece`, where `text` is the
  // row's text and `cells` its cells, split into `cells`.
  template <class Take>
  void each(std::string_view piece, std::vector<Cell>& cells, Take take) const {
    cells.resize(std::max<std::size_t>(columns_, 1));
    const char* at = piece.data();
    const char* const end = at + piece.size();
    for (;;) {
      if (words())
        while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
      if (at >= end) break;
      const char* const after = split_row(at, cells.data(), columns_);
      take(std::string_view(at, static_cast<std::size_t>(after - at)), cells.data());
      at = words() ? after : after + 1;
    }
  }

 private:
  std::string_view text_;
  bool words_;
  std::size_t columns_;
};
