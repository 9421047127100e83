#include "row_index.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "reader.h"
#include "parallel.h"

namespace {

// Rows a region aims at: few enough that its slots and its rows' numbers
// stay in a core's cache while it is filled. A table smaller than two
// regions is indexed in one region, on one thread.
constexpr std::size_t kRegionRows = std::size_t{1} << 13;
constexpr unsigned kMaxRegionBits = 12;
// A piece of the passes over a table's rows: at least so many bytes of its
// text, and no more pieces than a few for each thread. Large pieces give
// each region many rows of a piece, which the second pass then writes a
// cache line at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kPiecesPerThread = 4;

// Rows on their way to their regions' positions, held a few at a time for
// each region and written together, so that the writes reach each region's
// numbers and hashes a cache line at a time rather than a row at a time
// across thousands of places (each a miss of the address cache).
class Scatter {
 public:
  static constexpr std::size_t kRowsHeldPerRegion = 8;

  void start(std::size_t regions) {
    rows_.resize(regions * kRowsHeldPerRegion);
    held_.assign(regions, 0);
  }
  // Holds a row for `region`; calls write(region, rows, count) with the rows
  // held for it when they are kRowsHeldPerRegion.
  template <class Write>
  void add(std::size_t region, RowNumber number, std::uint64_t word, Write write) {
    rows_[region * kRowsHeldPerRegion + held_[region]] = {number, word};
    if (++held_[region] == kRowsHeldPerRegion) {
      write(region, &rows_[region * kRowsHeldPerRegion], kRowsHeldPerRegion);
      held_[region] = 0;
    }
  }
  // Writes what is still held.
  template <class Write>
  void finish(Write write) {
    for (std::size_t region = 0; region < held_.size(); ++region)
      if (held_[region] > 0) write(region, &rows_[region * kRowsHeldPerRegion], held_[region]);
  }

  struct Row {
    RowNumber number;
    std::uint64_t word;
  };

 private:
  std::vector<Row> rows_;
  std::vector<std::uint8_t> held_;
};

// Slots a region gets for each key it is to hold: at most three in four are
// taken. A region whose estimate proves short takes keys until at most
// seven slots in eight are taken.
std::size_t slots_for(std::size_t keys) { return std::max<std::size_t>(16, keys + keys / 3 + 1); }
bool full(std::size_t keys, std::size_t slots) { return 8 * keys > 7 * slots; }
// The keys a region of `rows` rows makes room for, `keys` being expected:
// twice as many, as a search for a key the index lacks walks on to an
// empty slot, which at two slots in three taken is several slots away; as
// many as the rows at most, so that the slots stay within most_bytes.
std::size_t room_for(std::size_t keys, std::size_t rows) { return std::min(2 * keys, rows); }

// Counts the distinct hashes it is shown, approximately (HyperLogLog): each
// register keeps the longest run of leading zeros seen among the hashes
// that pick it. With 1024 registers the count is off by about 3%.
class DistinctCount {
 public:
  void add(std::uint64_t hash) {
    // Bits 30 .. 39 pick the register, bits 0 .. 29 give the run.
    const std::size_t r = (hash >> 30) & (kRegisters - 1);
    const std::uint32_t rest = static_cast<std::uint32_t>(hash & ((1u << 30) - 1));
    const std::uint8_t run = static_cast<std::uint8_t>(rest == 0 ? 31 : std::countl_zero(rest) - 1);
    registers_[r] = std::max(registers_[r], run);
  }
  void merge(const DistinctCount& other) {
    for (std::size_t r = 0; r < kRegisters; ++r)
      registers_[r] = std::max(registers_[r], other.registers_[r]);
  }
  double estimate() const {
    double sum = 0;
    std::size_t zeros = 0;
    for (std::uint8_t run : registers_) {
      sum += std::ldexp(1.0, -run);
      zeros += run == 0;
    }
    constexpr double m = kRegisters;
    const double raw = 0.7213 / (1 + 1.079 / m) * m * m / sum;
    // Few distinct hashes: count the registers never picked instead.
    if (raw <= 2.5 * m && zeros > 0) return m * std::log(m / static_cast<double>(zeros));
    return raw;
  }

 private:
  static constexpr std::size_t kRegisters = 1024;
  std::array<std::uint8_t, kRegisters> registers_{};
};

// What the second pass keeps of a row's key, in 8 bytes, for filling the
// index. A short key is kept whole, so that filling a region tells keys
// apart by their words alone, without reading their rows again (each a read
// from anywhere in the table). Of the key's text (its cells, each followed
// by ','), all but the last ',' is kept:
//
//   - 15 characters or fewer, each a digit or one of ",-.+e" (numbers, the
//     usual key): a nibble each (kNibble), the first at the top, above the
//     nibble 0b0011;
//   - otherwise 7 bytes or fewer: the bytes, the last lowest, and their
//     count plus one, above the bits 0b01;
//   - otherwise the key's hash, which is even.
//
// Which form a key takes depends on its text alone, so two words are equal
// only for equal keys.
constexpr std::uint64_t kNibblesMark = 0b0011;
constexpr std::uint64_t kBytesMark = 0b01;
constexpr std::size_t kMostNibbles = 15;
constexpr std::size_t kMostBytes = 7;

// The characters a key kept in nibbles may hold, and their nibbles: 0 marks
// any other, and the end of the key.
constexpr char kNibbleChars[] = "0123456789,-.+e";
constexpr auto kNibble = [] {
  std::array<std::uint8_t, 256> nibble{};
  for (std::uint8_t n = 0; kNibbleChars[n] != '\0'; ++n)
    nibble[static_cast<unsigned char>(kNibbleChars[n])] = n + 1;
  return nibble;
}();

bool holds_text(std::uint64_t word) { return (word & 1) != 0; }

// The hash of the key a word keeps.
std::uint64_t hash_of_word(std::uint64_t word) {
  if (!holds_text(word)) return word;
  std::uint64_t hash = key_hash::kStart;
  if ((word & 0xf) == kNibblesMark) {
    for (unsigned shift = 60; shift >= 4; shift -= 4) {
      const unsigned nibble = static_cast<unsigned>(word >> shift) & 0xf;
      if (nibble == 0) break;
      hash = key_hash::step(hash, static_cast<unsigned char>(kNibbleChars[nibble - 1]));
    }
  } else {
    const unsigned length = static_cast<unsigned>(word >> 58);
    for (unsigned byte = length - 1; byte-- > 0;)
      hash = key_hash::step(hash, static_cast<unsigned char>(word >> (2 + 8 * byte)));
  }
  return key_hash::finish(key_hash::step(hash, ','));
}

// What the first pass learns of a piece of rows: the rows of each region,
// and the distinct keys.
struct PieceCount {
  std::vector<std::uint32_t> rows;
  DistinctCount keys;
};

}  // namespace

// A table's data rows in pieces of about the same size, for passes over
// them on every core.
class RowIndex::RowPieces {
 public:
  explicit RowPieces(const tabla& table)
      : text_(table.adat.data()),
        texts_(cut_rows(table.adat, std::min(table.adat.size() / kPieceBytes + 1,
                                             kPiecesPerThread * thread_count()))) {}

  std::size_t size() const { return texts_.size(); }

  // Calls visit(number) for the number of each row of the piece, in order.
  template <class Visit>
  void each(std::size_t piece, Visit visit) const {
    each_row(texts_[piece], [&](const char* row) { visit(static_cast<RowNumber>(row - text_)); });
  }

 private:
  const char* text_;
  std::vector<std::string_view> texts_;
};

unsigned RowIndex::region_bits_for(std::size_t rows) {
  unsigned bits = 0;
  while (bits < kMaxRegionBits && (rows >> (bits + 1)) >= kRegionRows) ++bits;
  return bits;
}

std::size_t RowIndex::working_bytes(std::size_t rows) {
  // The hash spreads the rows over the regions evenly, so the largest has
  // a little more than the average.
  const std::size_t regions = std::size_t{1} << region_bits_for(rows);
  const std::size_t average = rows / regions;
  const std::size_t region_rows = std::min(rows, average + average / 8 + 256);
  // Filling a region: a number and a slot for each row, three counts for
  // each slot (FillScratch). Cutting the rows into regions: rows held for
  // each region (Scatter), and the counts and positions of a few pieces'
  // rows by region.
  const std::size_t fill = region_rows * (sizeof(RowNumber) + sizeof(std::uint32_t)) +
                           slots_for(region_rows) * 3 * sizeof(std::uint32_t);
  const std::size_t cut =
      regions * (Scatter::kRowsHeldPerRegion * sizeof(Scatter::Row) +
                 kPiecesPerThread * (sizeof(std::uint32_t) + sizeof(std::size_t)));
  return fill + cut;
}

std::size_t RowIndex::most_bytes(const tabla& table) {
  const bool wide = table.adat.size() > std::numeric_limits<std::uint32_t>::max();
  return (wide ? 20 : 16) * table.data_rows();
}

RowIndex::RowIndex(const tabla& table, const std::vector<std::size_t>& columns,
                   double estimate_scale, unsigned partition_bits)
    : rows_(table), columns_(columns), size_(table.data_rows()), partition_bits_(partition_bits) {
  // Positions are 32 bits wide.
  if (size_ >= std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  if (!columns_.empty()) region_bits_ = region_bits_for(size_);
  const std::size_t number_bytes =
      table.adat.size() > std::numeric_limits<std::uint32_t>::max() ? 8 : 4;
  RegionRows rows = cut_into_regions(table);
  if (columns_.empty()) {
    keys_ = size_ > 0 ? 1 : 0;
    bytes_ = size_ * number_bytes;
    return;
  }
  if (!fill_all(estimate_keys(rows, estimate_scale), rows)) {
    // The first fill gave back the key words of the regions it filled, and
    // the row numbers of some, and left the rest out of order: the rows are
    // cut into regions again, once the first cut's memory is free.
    rows = {};
    numbers_ = {};
    rows = cut_into_regions(table);
    fill_all(rows.counts, rows);
  }
  bytes_ = slots_.size() * sizeof(Slot) + kept_numbers_ * number_bytes +
           many_.size() * sizeof(many_[0]) + regions_.size() * sizeof(Region);
}

RowIndex::RegionRows RowIndex::cut_into_regions(const tabla& table) {
  const RowPieces pieces(table);
  RegionRows cut{std::vector<std::size_t>(std::size_t{1} << region_bits_), 0, {}};
  PieceStarts starts = piece_starts(count_by_region(pieces, cut.keys), cut.counts);
  numbers_.resize(size_, table.adat.size() > std::numeric_limits<std::uint32_t>::max());
  if (!columns_.empty()) cut.words.resize_for_overwrite(size_);
  scatter_rows(pieces, starts, cut.words);
  return cut;
}

RowIndex::PieceRows RowIndex::count_by_region(const RowPieces& pieces, double& keys) const {
  // On every core: how many rows each piece gives each region (which the
  // hash picks), and how many distinct keys there are.
  const std::size_t region_count = std::size_t{1} << region_bits_;
  PieceRows piece_rows;
  DistinctCount distinct;
  const auto count_piece = [&](std::size_t piece) {
    PieceCount counts{std::vector<std::uint32_t>(region_count), {}};
    pieces.each(piece, [&](RowNumber number) {
      if (columns_.empty()) {
        ++counts.rows[0];
        return;
      }
      const std::uint64_t hash = hash_key(columns_.size(), [&](std::size_t p) {
        return rows_.cell(number, columns_[p]);
      });
      ++counts.rows[region_of(hash)];
      counts.keys.add(hash);
    });
    return counts;
  };
  ordered_parallel(pieces.size(), count_piece, [&](PieceCount counts) {
    piece_rows.push_back(std::move(counts.rows));
    distinct.merge(counts.keys);
  });
  keys = distinct.estimate();
  return piece_rows;
}

RowIndex::PieceStarts RowIndex::piece_starts(const PieceRows& piece_rows,
                                             std::vector<std::size_t>& counts) {
  // Each region's rows take consecutive positions, in ascending order: where
  // each piece puts its rows of each region.
  const std::size_t region_count = counts.size();
  for (const std::vector<std::uint32_t>& rows : piece_rows)
    for (std::size_t r = 0; r < region_count; ++r) counts[r] += rows[r];
  std::vector<std::size_t> next(region_count);
  for (std::size_t r = 1; r < region_count; ++r) next[r] = next[r - 1] + counts[r - 1];
  PieceStarts starts(piece_rows.size());
  for (std::size_t piece = 0; piece < piece_rows.size(); ++piece) {
    starts[piece] = next;
    for (std::size_t r = 0; r < region_count; ++r) next[r] += piece_rows[piece][r];
  }
  return starts;
}

void RowIndex::scatter_rows(const RowPieces& pieces, PieceStarts& starts,
                            BigVector<std::uint64_t>& words) {
  // The rows' key words go along with their numbers, so that filling a
  // region reads a row's text at most to tell apart long keys with the same
  // tag.
  const std::size_t region_count = std::size_t{1} << region_bits_;
  ScratchPool<Scatter> scatters;
  ordered_parallel(
      pieces.size(),
      [&](std::size_t piece) {
        std::vector<std::size_t>& at = starts[piece];
        if (columns_.empty()) {
          pieces.each(piece, [&](RowNumber number) { numbers_.set(at[0]++, number); });
          return piece;
        }
        const auto write = [&](std::size_t r, const Scatter::Row* rows, std::size_t count) {
          for (std::size_t k = 0; k < count; ++k) {
            numbers_.set(at[r] + k, rows[k].number);
            words[at[r] + k] = rows[k].word;
          }
          at[r] += count;
        };
        const auto scatter = scatters.lease();
        scatter->start(region_count);
        pieces.each(piece, [&](RowNumber number) {
          const KeyOf key = key_of(number);
          scatter->add(region_of(key.hash), number, key.word, write);
        });
        scatter->finish(write);
        return piece;
      },
      [](std::size_t) {});
}

std::vector<std::size_t> RowIndex::estimate_keys(const RegionRows& rows, double scale) const {
  // Room for the estimated keys, spread evenly over the regions as their
  // hashes are, and some more for the estimate's error; never more than the
  // rows.
  const std::size_t region_count = rows.counts.size();
  const double keys_each = rows.keys / static_cast<double>(region_count);
  std::vector<std::size_t> keys(region_count);
  for (std::size_t r = 0; r < region_count; ++r)
    keys[r] = std::min(rows.counts[r], static_cast<std::size_t>(keys_each * 1.15 * scale) + 64);
  return keys;
}

RowIndex::KeyOf RowIndex::key_of(RowNumber number) const {
  // The hash, and the key's text in both forms that may keep it whole: its
  // last 8 bytes and its last 16 nibbles, the last lowest.
  std::uint64_t hash = key_hash::kStart;
  std::uint64_t text = 0;
  std::uint64_t nibbles = 0;
  bool numeric = true;
  std::size_t length = columns_.size();
  for (std::size_t column : columns_) {
    const auto first = reinterpret_cast<const unsigned char*>(rows_.cell(number, column).data());
    auto c = first;
    for (; !kCellEnd[*c]; ++c) {
      hash = key_hash::step(hash, *c);
      text = text << 8 | *c;
      const std::uint64_t nibble = kNibble[*c];
      numeric = numeric && nibble != 0;
      nibbles = nibbles << 4 | nibble;
    }
    length += static_cast<std::size_t>(c - first);
    hash = key_hash::step(hash, ',');
    text = text << 8 | ',';
    nibbles = nibbles << 4 | kNibble[','];
  }
  hash = key_hash::finish(hash);
  // Without its last ','.
  const std::size_t kept = length - 1;
  if (numeric && kept > 0 && kept <= kMostNibbles)
    return {(nibbles >> 4) << 4 * (kMostNibbles - kept) << 4 | kNibblesMark, hash};
  if (kept <= kMostBytes) return {(std::uint64_t{length} << 56 | text >> 8) << 2 | kBytesMark, hash};
  return {hash, hash};
}

bool RowIndex::fill_all(const std::vector<std::size_t>& keys, RegionRows& rows) {
  regions_.clear();
  std::size_t slots = 0;
  std::size_t positions = 0;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    regions_.push_back(
        {slots, slots_for(room_for(keys[r], rows.counts[r])), positions, rows.counts[r]});
    slots += regions_.back().size;
    positions += rows.counts[r];
  }
  slots_ = {};
  slots_.resize_zeroed(slots);
  many_.clear();
  kept_numbers_ = 0;
  bool filled = true;
  keys_ = 0;
  ScratchPool<FillScratch> scratch;
  const auto fill_region = [&](std::size_t r) { return fill(r, rows.words, *scratch.lease()); };
  // Regions come back in order, so the key words of every region up to the
  // one just filled are read no more: their pages are given back as the
  // fill goes, and the words are never held beside the whole of the slots.
  // So are the row numbers of a region whose keys have a row each, which
  // its slots name: a probe never reads them (an index of unique keys, as a
  // foreign key joins to, keeps little more than its slots).
  std::size_t region = 0;
  std::size_t discarded = 0;
  std::size_t numbers_discarded = 0;
  const auto add_keys = [&](std::optional<Filled> region_filled) {
    const Region& done = regions_[region++];
    const std::size_t end = done.first_position + done.rows;
    discarded = rows.words.discard(discarded, end);
    filled = filled && region_filled.has_value();
    if (!region_filled) return;
    if (region_filled->keys < done.rows || numbers_.wide()) {
      numbers_discarded = end;
      kept_numbers_ += done.rows;
    } else {
      numbers_discarded = numbers_.discard(numbers_discarded, end);
    }
    keys_ += region_filled->keys;
    many_.insert(many_.end(), region_filled->many.begin(), region_filled->many.end());
  };
  ordered_parallel(keys.size(), fill_region, add_keys);
  return filled;
}

std::optional<RowIndex::Filled> RowIndex::fill(std::size_t r,
                                               const BigVector<std::uint64_t>& all_words,
                                               FillScratch& scratch) {
  const Region& region = regions_[r];
  scratch.take_rows(region, numbers_);
  scratch.start_keys(region.size);
  Filled filled{0, {}};
  if (!find_keys(region, all_words.data() + region.first_position, scratch, filled.keys))
    return std::nullopt;
  lay_out_keys(region, scratch, filled.many);
  place_numbers(region, scratch);
  return filled;
}

void RowIndex::FillScratch::take_rows(const Region& region, const RowNumbers& all_numbers) {
  // Kept from one region to the next, so that their memory is not asked
  // for, and cleared, anew each time.
  if (numbers.size() < region.rows) {
    numbers.resize(region.rows);
    slot_of.resize(region.rows);
  }
  for (std::size_t k = 0; k < region.rows; ++k) numbers[k] = all_numbers[region.first_position + k];
}

void RowIndex::FillScratch::start_keys(std::size_t slots) {
  first_row.resize(slots);
  key_rows.assign(slots, 0);
  next_position.resize(slots);
}

bool RowIndex::find_keys(const Region& region, const std::uint64_t* words, FillScratch& scratch,
                         std::size_t& keys) {
  // Each row finds its key's slot, or takes an empty one, and then names
  // the key's first row in `first_row`. A row's text is read only where a
  // slot with its tag is found and its key is too long to be kept whole in
  // its word.
  const std::vector<RowNumber>& numbers = scratch.numbers;
  std::uint64_t batch[kBatch];
  for (std::size_t first = 0; first < region.rows; first += kBatch) {
    const std::size_t count = std::min(kBatch, region.rows - first);
    for (std::size_t i = 0; i < count; ++i) batch[i] = hash_of_word(words[first + i]);
    for (std::size_t i = 0; i < count; ++i) {
      if (holds_text(words[first + i])) continue;
      const std::size_t tagged = search_from(region, place_in(region, batch[i]), batch[i],
                                             [](std::size_t) { return true; });
      if (!slots_[tagged].empty()) {
        __builtin_prefetch(rows_.address(numbers[scratch.first_row[tagged - region.first]]));
        __builtin_prefetch(rows_.address(numbers[first + i]));
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t row = first + i;
      const auto is_key = [&](std::size_t place) {
        const std::size_t key_row = scratch.first_row[place - region.first];
        return holds_text(words[row]) ? words[key_row] == words[row]
                                      : same_row_key(numbers[row], numbers[key_row]);
      };
      const std::size_t place = search_from(region, place_in(region, batch[i]), batch[i], is_key);
      const std::size_t s = place - region.first;
      Slot& slot = slots_[place];
      if (slot.empty()) {
        if (full(++keys, region.size)) return false;
        slot = Slot(batch[i]);
        scratch.first_row[s] = static_cast<std::uint32_t>(row);
      } else {
        slot.add_row();
      }
      ++scratch.key_rows[s];
      scratch.slot_of[row] = static_cast<std::uint32_t>(s);
    }
  }
  return true;
}

void RowIndex::lay_out_keys(const Region& region, FillScratch& scratch,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>>& many) {
  // The keys' rows one run after another, in slot order. A key of one row
  // names the row in its slot where numbers are 4 bytes wide; any other
  // key names its first position. Empty slots, which have no rows, are
  // passed over without a branch, as about half the slots are.
  if (region.rows == 0) return;
  std::size_t position = region.first_position;
  for (std::size_t s = 0; s < region.size; ++s) {
    Slot& slot = slots_[region.first + s];
    const std::uint32_t rows = scratch.key_rows[s];
    const bool names = names_row(slot);
    const RowNumber named = scratch.numbers[names ? scratch.first_row[s] : 0];
    scratch.next_position[s] = static_cast<std::uint32_t>(position);
    slot.set_low_if_used(names ? named : position);
    if (rows >= kManyRows) many.emplace_back(static_cast<std::uint32_t>(position), rows);
    position += rows;
  }
}

void RowIndex::place_numbers(const Region& region, FillScratch& scratch) {
  // In the rows' order, so ascending within each key.
  for (std::size_t k = 0; k < region.rows; ++k)
    numbers_.set(scratch.next_position[scratch.slot_of[k]]++, scratch.numbers[k]);
}

bool RowIndex::same_row_key(std::uint64_t a, std::uint64_t b) const {
  for (std::size_t column : columns_)
    if (!same_text(rows_.cell(a, column), rows_.cell(b, column))) return false;
  return true;
}

std::size_t RowIndex::rows_of(Slot slot) const {
  const std::uint32_t rows = slot.count();
  if (rows < kManyRows) return rows;
  const auto many = std::lower_bound(many_.begin(), many_.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{slot.low(), 0});
  return many->second;
}
