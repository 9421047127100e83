// The input format:
//
//   query    five skipped bytes (white space aside), names separated by ',', then ')'
//   table    header, then data rows
//   header   name '(' column definitions separated by ',' ... ')' balancing
//            the first '(' ; white space inside is dropped
//   row      one word: values separated by ','
//
// The query and the first header are read byte by byte, so they may hold
// white space anywhere. Data rows are read word by word: any white space ends
// a row, and a word holding '(' is the first word of the next header, which
// counts as one open parenthesis whatever it holds and is completed byte by
// byte until that level closes.

#include "reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "parallel.h"
#include "progress.h"

char kar = '\0';
std::string str;

void reset_reader_state() {
  kar = '\0';
  str.clear();
}

namespace {

// Text searched for the next header at a time, and text a thread counts the
// rows of at a time.
constexpr std::size_t kSearchBytes = std::size_t{64} << 20;
constexpr std::size_t kCountPiece = std::size_t{1} << 20;

}  // namespace

Input::Input(std::string_view bytes)
    : Input([bytes] {
        BigVector<char> copy;
        copy.reserve(bytes.size() + 1);
        copy.append(bytes.data(), bytes.data() + bytes.size());
        return copy;
      }()) {}

Input::Input(BigVector<char> bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {
  bytes_.emplace_back('\n');
  text_ = bytes_.data();
}

Input::Input(std::string_view text, Borrowed, const TextSurvey* survey)
    : size_(text.size()), text_(text.data()), survey_(survey) {}

bool Input::read_char() {
  while (!ended_ && position_ < size_) {
    const char c = text_[position_++];
    if (!is_white_space(static_cast<unsigned char>(c))) {
      kar = c;
      return true;
    }
  }
  ended_ = true;
  return false;
}

std::optional<std::string_view> Input::read_word() {
  if (ended_) return std::nullopt;
  // The line feed behind the bytes stops both loops at the end.
  const char* next = text_ + position_;
  while (kWhiteSpace[static_cast<unsigned char>(*next)] && next < text_ + size_) ++next;
  const char* first = next;
  while (!kWhiteSpace[static_cast<unsigned char>(*next)]) ++next;
  position_ = std::min<std::size_t>(next - text_, size_);
  if (position_ == size_) ended_ = true;
  if (next == first) return std::nullopt;
  return std::string_view{first, static_cast<std::size_t>(next - first)};
}

namespace {

// The first byte of the word that holds the first '(' at or after `first`,
// or `end` where there is none, in a text without a survey. The text is
// searched a span at a time, and each span's words in front of that word
// are counted into `words`, if given, right after, while the span is still
// in the core's caches.
const char* find_header(const char* first, const char* end, std::size_t* words) {
  const auto count = [&](const char* from, const char* to) {
    if (words == nullptr || to <= from) return;
    const std::string_view span(from, static_cast<std::size_t>(to - from));
    const std::vector<std::string_view> pieces = cut_rows(span, span.size() / kCountPiece + 1);
    ordered_parallel(
        pieces.size(), [&](std::size_t p) { return count_rows(pieces[p]); },
        [&](std::size_t counted) { *words += counted; });
  };
  for (const char* at = first;;) {
    // Spans end at white space, so that no word spans two.
    const char* stop = at + std::min<std::size_t>(kSearchBytes, end - at);
    while (stop < end && !kWhiteSpace[static_cast<unsigned char>(*stop)]) ++stop;
    const char* open = static_cast<const char*>(std::memchr(at, '(', stop - at));
    if (open == nullptr) {
      count(at, stop);
      at = stop;
      if (at < end) continue;
      return end;
    }
    while (open > first && !kWhiteSpace[static_cast<unsigned char>(open[-1])]) --open;
    count(at, open);
    return open;
  }
}

}  // namespace

std::string_view Input::read_rows(std::size_t* rows) {
  header_start_.reset();
  if (ended_) return {};
  const char* const first = text_ + position_;
  const char* const end = text_ + size_;
  std::size_t words = 0;
  const char* stop = end;  // the first byte of the next header's word, or the end
  if (survey_ != nullptr) {
    if (const char* open = survey_->next_open(first)) {
      while (open > first && !kWhiteSpace[static_cast<unsigned char>(open[-1])]) --open;
      stop = open;
    }
    if (rows != nullptr) words = survey_->words(first, stop);
  } else {
    stop = find_header(first, end, rows != nullptr ? &words : nullptr);
  }
  if (rows != nullptr) *rows = words;
  if (stop == end) {
    position_ = size_;
    ended_ = true;
  } else {
    position_ = stop - text_;
    header_start_ = position_;
  }
  return {first, static_cast<std::size_t>(stop - first)};
}

namespace {

// Whether `c` is white space, as a number: a loop over bytes that adds
// these up is vectorized.
inline unsigned white(unsigned char c) {
  return static_cast<unsigned>(c == ' ') |
         static_cast<unsigned>(static_cast<unsigned char>(c - '\t') <= '\r' - '\t');
}

// The bytes from `from` up to `to` that begin a word: bytes that are not
// white space behind one that is. The byte in front of `from` is read.
std::size_t word_starts(const unsigned char* from, const unsigned char* to) {
  std::size_t starts = 0;
  for (const unsigned char* p = from; p < to; ++p) starts += white(p[-1]) & (white(*p) ^ 1);
  return starts;
}

}  // namespace

TextSurvey::TextSurvey(std::string_view text, std::size_t piece_bytes)
    : text_(text),
      piece_bytes_(piece_bytes),
      block_bytes_(std::min(piece_bytes, kBlockBytes)),
      starts_((text.size() + block_bytes_ - 1) / block_bytes_),
      opens_(starts_.size(), SIZE_MAX) {}

bool TextSurvey::survey(std::size_t p) {
  const std::string_view bytes = piece(p);
  const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
  bool nul = false;
  // A block at a time, three scans over it while it is in the core's cache.
  for (std::size_t at = 0; at < bytes.size(); at += block_bytes_) {
    const std::size_t length = std::min(block_bytes_, bytes.size() - at);
    const auto* const block = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const std::size_t b = static_cast<std::size_t>(block - base) / block_bytes_;
    nul = nul || std::memchr(block, '\0', length) != nullptr;
    if (const void* found = std::memchr(block, '(', length))
      opens_[b] = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - base);
    // The text's first byte has nothing in front of it.
    const unsigned char* from = block;
    std::size_t starts = 0;
    if (from == base) starts += white(*from++) ^ 1;
    starts_[b] = static_cast<std::uint32_t>(starts + word_starts(from, block + length));
  }
  return nul;
}

const char* TextSurvey::next_open(const char* from) const {
  const std::size_t at = static_cast<std::size_t>(from - text_.data());
  if (at >= text_.size()) return nullptr;
  const std::size_t b = at / block_bytes_;
  const std::size_t end = std::min(text_.size(), (b + 1) * block_bytes_);
  if (const void* found = std::memchr(from, '(', end - at)) return static_cast<const char*>(found);
  for (std::size_t c = b + 1; c < opens_.size(); ++c)
    if (opens_[c] != SIZE_MAX) return text_.data() + opens_[c];
  return nullptr;
}

std::size_t TextSurvey::words(const char* from, const char* to) const {
  if (to <= from) return 0;
  const auto* const base = reinterpret_cast<const unsigned char*>(text_.data());
  const auto* const first = reinterpret_cast<const unsigned char*>(from);
  const auto* const last = reinterpret_cast<const unsigned char*>(to);
  // A word at `from` counts whatever is in front of it.
  std::size_t words = white(*first) ^ 1;
  const std::size_t begin = static_cast<std::size_t>(first + 1 - base);
  const std::size_t end = static_cast<std::size_t>(last - base);
  const std::size_t begin_block = begin / block_bytes_;
  const std::size_t end_block = end / block_bytes_;
  if (begin_block == end_block) return words + word_starts(base + begin, last);
  words += word_starts(base + begin, base + (begin_block + 1) * block_bytes_);
  for (std::size_t b = begin_block + 1; b < end_block; ++b) words += starts_[b];
  return words + word_starts(base + end_block * block_bytes_, last);
}

namespace {

void set_fault(Fault* fault, std::size_t offset, std::string what) {
  if (fault) *fault = {offset, std::move(what)};
}

}  // namespace

std::optional<std::vector<std::string>> beolvas(Input& in, Fault* fault) {
  const std::size_t end = in.bytes().size();
  for (int skipped = 0; skipped < 6; ++skipped) {
    if (in.read_char()) continue;
    set_fault(fault, end,
              skipped == 0 ? "the file holds no query: it begins with one such as join(R,S)"
                           : "the query is cut off before its first name");
    return std::nullopt;
  }
  if (kar == ')') {
    set_fault(fault, in.position() - 1, "the query names no relation");
    return std::nullopt;
  }

  const auto cut_off = [&] {
    set_fault(fault, end, "the query is cut off: the file ends before its closing ')'");
    return std::nullopt;
  };
  std::vector<std::string> nevek;
  std::string name;
  do {
    name += kar;
    if (!in.read_char()) return cut_off();
    if (kar == ')' || kar == ',') {
      nevek.push_back(std::move(name));
      name.clear();
      if (kar != ')' && !in.read_char()) return cut_off();
    }
  } while (kar != ')');
  return nevek;
}

namespace {

// Reads bytes into `str` until the level opened before the call closes.
bool complete_header(Input& in) {
  for (std::size_t depth = 1; depth > 0;) {
    if (!in.read_char()) return false;
    str += kar;
    if (kar == '(') ++depth;
    if (kar == ')') --depth;
  }
  return true;
}

// Row 0 from the header text in `str`: the columns between its first '(' and
// the ')' that balances it, split at every ',' whatever the depth. Nothing
// behind the end of the text is read.
void read_header(tabla& table) {
  std::vector<std::string_view> columns;
  const std::size_t open = str.find('(');
  std::size_t position = open == std::string::npos ? str.size() : open + 1;
  std::size_t column_start = position;
  std::size_t column_end = position;
  std::size_t depth = 1;
  for (; depth > 0 && position < str.size(); ++position) {
    const char c = str[position];
    if (c == ',') {
      columns.push_back(std::string_view{str}.substr(column_start, column_end - column_start));
      column_start = column_end = position + 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth > 0) column_end = position + 1;
  }
  columns.push_back(std::string_view{str}.substr(column_start, column_end - column_start));
  // A ',' right behind the balancing ')' still opens one more column, which
  // stays empty: `T(x),` has the columns x and an empty one.
  if (depth == 0 && position < str.size() && str[position] == ',') columns.emplace_back();
  table.set_header(columns);
}

// Keeps the data rows that follow as text, counting them on every core.
void keep_rows(tabla& table, Input& in, Progress* progress) {
  std::size_t rows = 0;
  const std::string_view text = in.read_rows(&rows);
  table.set_rows(text, rows);
  if (progress) progress->read(table.adat.data() + table.adat.size() - in.bytes().data());
}

}  // namespace

bool feltolt(Input& in) {
  while (kar != '(') {
    if (!in.read_char()) return false;
    str += kar;
  }
  return complete_header(in);
}

bool betolt(tabla& table, Input& in, Progress* progress) {
  read_header(table);
  keep_rows(table, in, progress);
  const auto word = in.read_word();
  if (!word) return false;
  str.assign(*word);
  if (!in.ended()) complete_header(in);
  return header_complete(str);
}

namespace {

// The header of relation `number` (from 1) is missing, or it begins at
// `start` and the text ends before it is complete.
void header_fault(const Input& in, std::size_t number, std::optional<std::size_t> start,
                  Fault* fault) {
  const std::string_view text = in.bytes();
  const std::string relation = "relation " + std::to_string(number);
  if (!start) {
    set_fault(
        fault, text.size(),
        relation + " of the query is missing: the file ends " +
            (number == 1 ? "after the query" : "after relation " + std::to_string(number - 1)));
    return;
  }
  // The header as the file shows it, up to the end of its first line.
  std::string_view shown = text.substr(*start, 40);
  shown = shown.substr(0, std::min(shown.find('\n'), shown.find('\r')));
  set_fault(fault, *start,
            "the header of " + relation + ", \"" + std::string(shown) +
                (shown.size() < text.size() - *start ? "..." : "") +
                "\", is cut off: the file ends before its closing ')'");
}

}  // namespace

std::optional<std::vector<tabla>> read_tables(Input& in, std::size_t count, Progress* progress,
                                              Fault* fault,
                                              std::vector<std::size_t>* header_starts) {
  if (progress) progress->reading(in.bytes().size());
  std::vector<tabla> tables(count);
  // The first header begins at the first byte behind the query that is not
  // white space.
  std::optional<std::size_t> first_header;
  for (std::size_t at = in.position(); at < in.bytes().size() && !first_header; ++at)
    if (!is_white_space(static_cast<unsigned char>(in.bytes()[at]))) first_header = at;
  bool header_ready = feltolt(in);
  for (std::size_t t = 0; t < count; ++t) {
    if (!header_ready) {
      const bool first_opened = str.find('(') != std::string::npos;
      header_fault(in, t + 1,
                   t > 0          ? in.header_start()
                   : first_opened ? first_header
                                  : std::nullopt,
                   fault);
      return std::nullopt;
    }
    if (header_starts)
      header_starts->push_back(t == 0 ? first_header.value_or(0) : in.header_start().value_or(0));
    header_ready = betolt(tables[t], in, progress);
  }
  return tables;
}

bool header_complete(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  std::size_t depth = 1;
  for (std::size_t i = open + 1; i < text.size() && depth > 0; ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
  }
  return depth == 0;
}

std::vector<std::string_view> cut_rows(std::string_view rows, std::size_t count) {
  std::vector<std::string_view> pieces;
  const char* first = rows.data();
  const char* const end = rows.data() + rows.size();
  for (std::size_t p = 1; p <= count; ++p) {
    using Wide = unsigned __int128;
    const char* cut = rows.data() + static_cast<std::size_t>(Wide{rows.size()} * p / count);
    while (cut < end && !kWhiteSpace[static_cast<unsigned char>(*cut)]) ++cut;
    if (cut < first) cut = first;
    pieces.emplace_back(first, static_cast<std::size_t>(cut - first));
    first = cut;
  }
  return pieces;
}

std::size_t count_rows(std::string_view rows) {
  std::size_t words = 0;
  each_row(rows, [&](const char*) { ++words; });
  return words;
}

TableCells::TableCells(const tabla& table, std::size_t most)
    : width_(std::max<std::size_t>(table.oszlopok, 1)) {
  const char* const text = table.adat.data();
  const char* const end = text + table.adat.size();
  for (const char* at = text; numbers_.size() < most;) {
    while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
    if (at == end) return;
    numbers_.push_back(static_cast<RowNumber>(at - text));
    cells_.resize(cells_.size() + width_);
    at = split_row(at, &cells_[cells_.size() - width_], table.oszlopok);
  }
}

std::size_t TableCells::place(RowNumber number) const {
  const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  return at != numbers_.end() && *at == number ? static_cast<std::size_t>(at - numbers_.begin())
                                               : numbers_.size();
}
