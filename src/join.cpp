#include "join.h"

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

std::vector<std::size_t> kozm1;
std::vector<std::size_t> kozm2;

void reset_join_state() {
  kozm1.clear();
  kozm2.clear();
}

std::size_t kozattr(const tabla& first, const tabla& second) {
  reset_join_state();
  std::unordered_map<std::string_view, std::vector<std::size_t>> second_columns;
  for (std::size_t k = 0; k < second.oszlopok; ++k) second_columns[second.header(k)].push_back(k);
  for (std::size_t j = 0; j < first.oszlopok; ++j) {
    const auto same = second_columns.find(first.header(j));
    if (same == second_columns.end()) continue;
    for (std::size_t k : same->second) {
      kozm1.push_back(j);
      kozm2.push_back(k);
    }
  }
  return kozm1.size();
}

namespace {

// Where a result column is taken from.
struct Source {
  bool from_second;
  std::size_t column;
};

// Interleaves the two column lists by header text, taking the second table's
// copy where two equal texts meet: two ascending lists give their union.
std::vector<Source> merge_columns(const tabla& first, const tabla& second) {
  std::vector<Source> sources;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < first.oszlopok || b < second.oszlopok) {
    if (a == first.oszlopok) {
      sources.push_back({true, b++});
    } else if (b == second.oszlopok) {
      sources.push_back({false, a++});
    } else {
      const int order = first.header(a).compare(second.header(b));
      if (order < 0) {
        sources.push_back({false, a++});
      } else {
        if (order == 0) ++a;
        sources.push_back({true, b++});
      }
    }
  }
  return sources;
}

// The cells of one row at a list of columns: the row's key.
struct Key {
  const tabla& table;
  const std::vector<std::size_t>& columns;

  const Cell* row(std::size_t r) const { return &table.adat[r * table.oszlopok]; }

  std::uint64_t hash(std::size_t r) const {
    const Cell* cells = row(r);
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t column : columns) {
      for (unsigned char c : cells[column].text()) hash = (hash ^ c) * 0x100000001b3u;
      hash = (hash ^ ',') * 0x100000001b3u;
    }
    hash ^= hash >> 32;
    hash *= 0xd6e8feb86659fd93u;
    hash ^= hash >> 32;
    return hash;
  }
};

bool keys_equal(const Key& a, std::size_t row_a, const Key& b, std::size_t row_b) {
  const Cell* cells_a = a.row(row_a);
  const Cell* cells_b = b.row(row_b);
  for (std::size_t p = 0; p < a.columns.size(); ++p)
    if (cells_a[a.columns[p]].text() != cells_b[b.columns[p]].text()) return false;
  return true;
}

// The rows of a table grouped by key: one hash slot per distinct key holding
// the key's first row, and each row linked to the next row with the same key.
// The links run in ascending row order, so a probe yields the matching rows
// in the order a nested loop over the table would.
//
// Slots and rows are reached in random order, which makes every step a cache
// miss; both the build and the probe therefore look ahead, hashing rows a
// little before they are needed and fetching their slots early.
class RowIndex {
 public:
  explicit RowIndex(const Key& key) : key_(key) {
    const std::size_t rows = key.table.sorok;
    if (rows > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    std::size_t slots = 16;
    while (slots < 2 * rows) slots *= 2;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    next_.assign(rows, 0);
    // Inserting from the last row to the first and putting each row in front
    // of its key's list leaves every list ascending.
    const auto descending = [rows](std::size_t i) { return rows - 1 - i; };
    for_each_slot(key, rows > 0 ? rows - 1 : 0, descending, [&](std::size_t row, std::uint64_t hash, std::uint64_t& slot) {
      if (slot != 0) next_[row] = static_cast<std::uint32_t>(slot);
      slot = (hash & kTagMask) | row;
    });
  }

  // Calls visit(row, match) for each row of `probe` in order and, within it,
  // each row of the indexed table with an equal key, in ascending order.
  template <class Visit>
  void probe(const Key& probe, Visit visit) {
    const std::size_t rows = probe.table.sorok;
    const auto ascending = [](std::size_t i) { return i + 1; };
    for_each_slot(probe, rows > 0 ? rows - 1 : 0, ascending, [&](std::size_t row, std::uint64_t, std::uint64_t& slot) {
      for (auto match = static_cast<std::uint32_t>(slot); match != 0; match = next_[match]) visit(row, match);
    });
  }

 private:
  static constexpr std::uint64_t kTagMask = 0xffffffff00000000u;
  // How many rows ahead the pipeline fetches a slot, the row it points to,
  // and that row's key text.
  static constexpr std::size_t kAhead = 30;
  static constexpr std::size_t kRowStage = 10;
  static constexpr std::size_t kTextStage = 20;

  // Calls found(row, hash, slot) for the rows row_at(0 .. count-1) of `key`
  // in this order, where slot is the one holding the row's key, or the empty
  // slot where it belongs. Runs a pipeline kAhead rows deep: a row is
  // hashed and its slot fetched first, then the indexed row the slot points
  // to, then that row's key text, so that all of them are in the cache by
  // the time the row's turn comes.
  template <class RowAt, class Found>
  void for_each_slot(const Key& key, std::size_t count, RowAt row_at, Found found) {
    std::array<std::uint64_t, kAhead> hashes;
    for (std::size_t i = 0; i < count + kAhead; ++i) {
      if (i >= kAhead) {
        const std::size_t row = row_at(i - kAhead);
        const std::uint64_t hash = hashes[(i - kAhead) % kAhead];
        found(row, hash, find(hash, key, row));
      }
      if (const std::size_t j = i - kTextStage; i >= kTextStage && j < count) {
        if (const std::uint32_t head = likely_head(hashes[j % kAhead]); head != 0)
          __builtin_prefetch(key_.row(head)[key_.columns[0]].data());
      }
      if (const std::size_t j = i - kRowStage; i >= kRowStage && j < count) {
        if (const std::uint32_t head = likely_head(hashes[j % kAhead]); head != 0) {
          __builtin_prefetch(key_.row(head));
          __builtin_prefetch(&next_[head]);
        }
      }
      if (i < count) {
        hashes[i % kAhead] = key.hash(row_at(i));
        __builtin_prefetch(&slots_[hashes[i % kAhead] & mask_]);
      }
    }
  }

  // The first row of the first slot with the hash's tag: almost always the
  // slot of the key itself. 0 if there is none.
  std::uint32_t likely_head(std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0 || (slot & kTagMask) == (hash & kTagMask)) return static_cast<std::uint32_t>(slot);
    }
  }

  std::uint64_t& find(std::uint64_t hash, const Key& key, std::size_t row) {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      std::uint64_t& slot = slots_[i];
      if (slot == 0) return slot;
      if ((slot & kTagMask) == (hash & kTagMask) &&
          keys_equal(key, row, key_, static_cast<std::uint32_t>(slot)))
        return slot;
    }
  }

  const Key key_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
  std::vector<std::uint32_t> next_;
};

// Fills a table with the rows a join hands over.
class TableSink : public RowSink {
 public:
  explicit TableSink(tabla& target) : target_(target) {}
  void header(const std::vector<std::string_view>& header_texts) override {
    target_.set_header(header_texts);
  }
  void row(const Cell* cells) override {
    target_.adat.insert(target_.adat.end(), cells, cells + target_.oszlopok);
    ++target_.sorok;
  }

 private:
  tabla& target_;
};

}  // namespace

void join(const tabla& first, const tabla& second, RowSink& sink) {
  const std::size_t common = kozattr(first, second);
  const std::vector<Source> sources = merge_columns(first, second);

  std::vector<std::string_view> header;
  for (const Source& source : sources)
    header.push_back(source.from_second ? second.header(source.column) : first.header(source.column));
  sink.header(header);

  std::vector<Cell> cells(sources.size());
  const auto add_row = [&](std::size_t row_first, std::size_t row_second) {
    for (std::size_t c = 0; c < sources.size(); ++c)
      cells[c] = sources[c].from_second ? second.cell(row_second, sources[c].column)
                                        : first.cell(row_first, sources[c].column);
    sink.row(cells.data());
  };
  if (common == 0) {
    for (std::size_t row_first = 1; row_first < first.sorok; ++row_first)
      for (std::size_t row_second = 1; row_second < second.sorok; ++row_second)
        add_row(row_first, row_second);
    return;
  }
  RowIndex index(Key{second, kozm2});
  index.probe(Key{first, kozm1}, add_row);
}

void join(const tabla& first, const tabla& second, tabla& target) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink);
}

void join_chain(const std::vector<tabla>& inputs, RowSink& sink) {
  tabla unit;
  unit.sorok = 2;
  if (inputs.size() < 2) {
    join(inputs.at(0), unit, sink);
    return;
  }
  // Each intermediate result is the first operand of the next join; the
  // last join hands its rows straight to the sink.
  tabla results[2];
  const tabla* latest = &inputs[0];
  for (std::size_t t = 1; t + 1 < inputs.size(); ++t) {
    tabla& target = results[t % 2];
    join(*latest, inputs[t], target);
    latest = &target;
  }
  join(*latest, inputs.back(), sink);
}
