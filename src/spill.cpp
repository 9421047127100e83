#include "spill.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "join.h"
#include "os.h"
#include "progress.h"
#include "row_index.h"
#include "thread_pool.h"
#include "writer.h"

namespace {

// What an index takes for each row it holds: the row's hash while it is
// built, its number, and its share of the slots.
constexpr std::size_t kIndexBytesPerRow = 32;
// Partitions a join is cut into at most; a partition still too large is
// joined in chunks.
constexpr std::size_t kMostParts = 256;
// Probing rows a thread takes at a time.
constexpr std::size_t kProbePiece = 1 << 13;

// Probing rows are written to their partition with their row number in
// front, so that the results can be put back into the probing side's order;
// a result row carries the number of the probing row it came from.
using RowNumber = std::uint64_t;
constexpr std::size_t kNumberBytes = sizeof(RowNumber);

void put_number(std::string& out, RowNumber number) {
  char bytes[kNumberBytes];
  std::memcpy(bytes, &number, kNumberBytes);
  out.append(bytes, kNumberBytes);
}

RowNumber number_at(const char* record) {
  RowNumber number;
  std::memcpy(&number, record, kNumberBytes);
  return number;
}

// A temporary file written at its end through a buffer.
class Spill {
 public:
  Spill(const std::string& folder, std::size_t buffer) : file_(folder), capacity_(buffer) {
    if (!file_.is_open()) throw SpillFailed();
  }

  std::string& buffer() { return buffer_; }
  // Writes the buffer out once it is full.
  void written() {
    if (buffer_.size() >= capacity_) flush();
  }
  void write(std::string_view bytes) {
    buffer_ += bytes;
    written();
  }
  void flush() {
    if (!buffer_.empty() && !file_.write(buffer_)) throw SpillFailed();
    buffer_.clear();
  }
  std::size_t size() const { return file_.size() + buffer_.size(); }
  const os::TempFile& file() const { return file_; }

 private:
  os::TempFile file_;
  std::size_t capacity_;
  std::string buffer_;
};

// Reads a stretch of a temporary file of records, each ended by '\n' (and,
// where they are numbered, led by a RowNumber), a buffer at a time; each
// buffer ends behind the last whole record in it.
class Records {
 public:
  Records(const os::TempFile& file, std::size_t begin, std::size_t end, std::size_t bytes,
          bool numbered)
      : file_(file),
        offset_(begin),
        end_(end),
        numbered_(numbered),
        capacity_(std::max<std::size_t>(std::min(bytes, end - begin), 1)),
        buffer_(new char[capacity_]) {}

  // The next run of whole records; empty at the end.
  std::string_view next() {
    std::memmove(buffer_.get(), buffer_.get() + taken_, filled_ - taken_);
    filled_ -= taken_;
    taken_ = 0;
    for (;;) {
      while (filled_ < capacity_ && offset_ < end_) {
        const long long got = file_.read_at(buffer_.get() + filled_,
                                            std::min(capacity_ - filled_, end_ - offset_), offset_);
        if (got <= 0) throw SpillFailed();
        filled_ += static_cast<std::size_t>(got);
        offset_ += static_cast<std::size_t>(got);
      }
      taken_ = whole_records();
      if (taken_ > 0 || offset_ == end_) return {buffer_.get(), taken_};
      // A record longer than the buffer.
      std::unique_ptr<char[]> larger(new char[2 * capacity_]);
      std::memcpy(larger.get(), buffer_.get(), filled_);
      buffer_ = std::move(larger);
      capacity_ *= 2;
    }
  }

 private:
  std::size_t whole_records() const {
    const char* const first = buffer_.get();
    const char* const end = first + filled_;
    const char* at = first;
    for (;;) {
      const char* text = at + (numbered_ ? kNumberBytes : 0);
      if (text >= end) break;
      const void* feed = std::memchr(text, '\n', static_cast<std::size_t>(end - text));
      if (feed == nullptr) break;
      at = static_cast<const char*>(feed) + 1;
    }
    return static_cast<std::size_t>(at - first);
  }

  const os::TempFile& file_;
  std::size_t offset_;
  std::size_t end_;
  bool numbered_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;
};

// The hash of a row's key, the same for equal keys in either table; it
// picks the row's partition.
std::uint64_t key_hash(const Cell* cells, const std::vector<std::size_t>& columns) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t column : columns) {
    for (unsigned char c : cells[column].text()) hash = (hash ^ c) * 0x100000001b3u;
    hash = (hash ^ ',') * 0x100000001b3u;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  return hash;
}

// The rows of a side of a join, in order: a table of the input, its rows
// still text, or the result of the join before, one line a row.
class Rows {
 public:
  Rows(const tabla& table) : table_(&table), columns_(table.oszlopok) {}
  Rows(const os::TempFile& file, std::size_t columns, std::size_t buffer)
      : file_(&file), columns_(columns), buffer_(buffer) {}

  std::size_t columns() const { return columns_; }

  // Calls take(text, cells) for each row, where `text` is the row's text and
  // `cells` its cells.
  void each(const std::function<void(std::string_view, const Cell*)>& take) const {
    std::vector<Cell> cells(std::max<std::size_t>(columns_, 1));
    const auto split = [&](const char* first) {
      const char* const end = split_row(first, cells.data(), columns_);
      take({first, static_cast<std::size_t>(end - first)}, cells.data());
      return end;
    };
    if (table_ != nullptr) {
      const char* at = table_->unsplit.data();
      const char* const end = at + table_->unsplit.size();
      for (;;) {
        while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
        if (at >= end) break;
        at = split(at);
      }
      return;
    }
    Records records(*file_, 0, file_->size(), buffer_, false);
    for (std::string_view lines = records.next(); !lines.empty(); lines = records.next()) {
      for (const char* at = lines.data(); at < lines.data() + lines.size();) at = split(at) + 1;
    }
  }

 private:
  const tabla* table_ = nullptr;
  const os::TempFile* file_ = nullptr;
  std::size_t columns_;
  std::size_t buffer_ = 0;
};

// The sizes the memory budget gives a join's pieces.
struct Sizes {
  std::size_t parts;   // partitions
  std::size_t buffer;  // a partition's write buffer, a merged stream's read buffer
  std::size_t chunk;   // text of the indexed table's rows loaded at once
  std::size_t probe;   // text of probing rows taken at once
};

Sizes sizes_for(const tabla& second, std::size_t budget) {
  Sizes sizes;
  const std::size_t needed = second.unsplit.size() + kIndexBytesPerRow * second.unsplit_rows;
  sizes.parts = 1;
  // A partition of a few rows saves nothing; its files cost.
  const std::size_t most =
      std::min(kMostParts, std::max<std::size_t>(second.unsplit_rows / 256, 1));
  while (sizes.parts < most && needed / sizes.parts > budget / 2) sizes.parts *= 2;
  sizes.buffer = std::clamp<std::size_t>(budget / (8 * sizes.parts), 256, 1 << 20);
  sizes.chunk = std::max<std::size_t>(budget / 4, 1 << 12);
  sizes.probe = std::max<std::size_t>(budget / 8, 1 << 12);
  return sizes;
}

std::vector<std::string_view> header_of(const tabla& table) {
  std::vector<std::string_view> texts;
  for (std::size_t column = 0; column < table.oszlopok; ++column)
    texts.push_back(table.header(column));
  return texts;
}

// The joined rows of one partition and chunk, in the order of the probing
// rows: a stretch of the results file.
struct Stretch {
  std::size_t begin;
  std::size_t end;
};

class SpilledJoin {
 public:
  SpilledJoin(const PlannedJoin& plan, const tabla& second, std::size_t budget,
              const std::string& folder)
      : plan_(plan), second_(second), sizes_(sizes_for(second, budget)), folder_(folder) {}

  // Joins `first` with the table and hands the result's rows, each ended by
  // '\n', to `emit` in order, many at a time.
  void run(const Rows& first, const std::function<void(std::string_view)>& emit,
           Progress* progress) {
    // The partition of each probing row, a byte a row, in their order.
    Spill order(folder_, std::size_t{1} << 16);
    std::vector<std::unique_ptr<Spill>> firsts = partition(first, plan_.first_columns, &order);
    std::vector<std::unique_ptr<Spill>> seconds =
        partition(Rows(second_), plan_.second_columns, nullptr);
    order.flush();
    Spill results(folder_, std::size_t{1} << 20);
    std::vector<std::vector<Stretch>> stretches(sizes_.parts);
    for (std::size_t p = 0; p < sizes_.parts; ++p) {
      if (progress) progress->joining_part(p + 1, sizes_.parts);
      if (firsts[p]->size() == 0 || seconds[p]->size() == 0) continue;
      join_part(firsts[p]->file(), first.columns(), seconds[p]->file(), results, stretches[p]);
      firsts[p].reset();
      seconds[p].reset();
    }
    results.flush();
    if (progress) progress->merging();
    merge(order.file(), results.file(), stretches, emit);
  }

 private:
  // Writes each row to the partition of its key's hash. Probing rows get
  // their number in front, and their partitions go to `order`.
  std::vector<std::unique_ptr<Spill>> partition(const Rows& rows,
                                                const std::vector<std::size_t>& key,
                                                Spill* order) const {
    std::vector<std::unique_ptr<Spill>> parts;
    for (std::size_t p = 0; p < sizes_.parts; ++p)
      parts.push_back(std::make_unique<Spill>(folder_, sizes_.buffer));
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < sizes_.parts) ++bits;
    RowNumber number = 0;
    rows.each([&](std::string_view text, const Cell* cells) {
      const std::size_t p = bits == 0 ? 0 : key_hash(cells, key) >> (64 - bits);
      Spill& part = *parts[p];
      if (order != nullptr) {
        put_number(part.buffer(), number++);
        order->buffer() += static_cast<char>(p);
        order->written();
      }
      part.buffer() += text;
      part.buffer() += '\n';
      part.written();
    });
    for (auto& part : parts) part->flush();
    return parts;
  }

  // Joins a partition: its rows of the table, a chunk at a time, indexed
  // and probed by its probing rows.
  void join_part(const os::TempFile& first, std::size_t first_columns, const os::TempFile& second,
                 Spill& results, std::vector<Stretch>& stretches) {
    Records chunks(second, 0, second.size(), sizes_.chunk, false);
    for (std::string_view chunk = chunks.next(); !chunk.empty(); chunk = chunks.next()) {
      tabla rows;
      rows.set_header(header_of(second_));
      rows.unsplit = chunk;
      rows.unsplit_rows = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      const RowIndex index(rows, plan_.second_columns);
      const std::size_t begin = results.size();
      Records probes(first, 0, first.size(), sizes_.probe, true);
      for (std::string_view piece = probes.next(); !piece.empty(); piece = probes.next())
        probe(index, piece, first_columns, results);
      stretches.push_back({begin, results.size()});
    }
  }

  // Looks the probing rows of `piece` up in `index`, on every core, and
  // writes the joined rows to `results` in order.
  void probe(const RowIndex& index, std::string_view piece, std::size_t columns,
             Spill& results) const {
    tabla rows;
    rows.oszlopok = columns;
    rows.sorok = 1;
    rows.adat.resize(columns);  // row 0, the header's place, stays empty
    std::vector<RowNumber> numbers(1);
    for (const char* at = piece.data(); at < piece.data() + piece.size();) {
      numbers.push_back(number_at(at));
      rows.adat.resize_for_overwrite((rows.sorok + 1) * columns);
      Cell* cells = &rows.adat[rows.sorok * columns];
      if (columns == 0) {
        const char* text = at + kNumberBytes;
        at = static_cast<const char*>(std::memchr(
                 text, '\n', static_cast<std::size_t>(piece.data() + piece.size() - text))) +
             1;
      } else {
        at = split_row(at + kNumberBytes, cells, columns) + 1;
      }
      ++rows.sorok;
    }
    const std::size_t count = rows.sorok - 1;
    const std::size_t pieces = (count + kProbePiece - 1) / kProbePiece;
    const std::vector<Source>& sources = plan_.sources;
    ordered_parallel(
        pieces,
        [&](std::size_t p) {
          std::string out;
          std::vector<Cell> theirs(std::max<std::size_t>(index.rows().columns(), 1));
          std::vector<Cell> joined(sources.size());
          const auto add = [&](std::size_t row, std::uint64_t number) {
            index.rows().cells(number, theirs.data());
            const Cell* mine = &rows.adat[row * columns];
            for (std::size_t c = 0; c < sources.size(); ++c)
              joined[c] =
                  sources[c].from_second ? theirs[sources[c].column] : mine[sources[c].column];
            put_number(out, numbers[row]);
            append_row(out, joined.data(), joined.size());
            out += '\n';
          };
          const std::size_t begin = 1 + p * kProbePiece;
          index.probe(
              Key{rows, plan_.first_columns}, begin, std::min(begin + kProbePiece, rows.sorok),
              [&](std::size_t row, std::uint64_t number, std::size_t first, std::size_t end) {
                add(row, number);
                for (std::size_t q = first; q < end; ++q) add(row, index.number(q));
              });
          return out;
        },
        [&](std::string out) { results.write(out); });
  }

  // Merges the partitions' results back into the order of the probing
  // rows: row by row, the results of the row's partition, chunk by chunk,
  // that carry its number. Each stretch is in the order of the numbers, so
  // only the front of each is ever looked at.
  void merge(const os::TempFile& order, const os::TempFile& results,
             const std::vector<std::vector<Stretch>>& stretches,
             const std::function<void(std::string_view)>& emit) const {
    std::size_t count = 0;
    for (const auto& part : stretches) count += part.size();
    const std::size_t buffer =
        std::clamp<std::size_t>(sizes_.chunk / std::max<std::size_t>(count, 1), 1 << 12, 1 << 20);
    struct Front {
      std::unique_ptr<Records> records;
      std::string_view rest;
    };
    std::vector<std::vector<Front>> fronts(stretches.size());
    for (std::size_t p = 0; p < stretches.size(); ++p) {
      for (const Stretch& stretch : stretches[p]) {
        Front& front = fronts[p].emplace_back();
        front.records =
            std::make_unique<Records>(results, stretch.begin, stretch.end, buffer, true);
        front.rest = front.records->next();
      }
    }
    std::string out;
    std::vector<char> parts(1 << 16);
    RowNumber row = 0;
    for (std::size_t offset = 0; offset < order.size();) {
      const long long got = order.read_at(parts.data(), parts.size(), offset);
      if (got <= 0) throw SpillFailed();
      offset += static_cast<std::size_t>(got);
      for (long long i = 0; i < got; ++i, ++row) {
        for (Front& front : fronts[static_cast<unsigned char>(parts[i])]) {
          std::string_view& rest = front.rest;
          while (!rest.empty() && number_at(rest.data()) == row) {
            const char* text = rest.data() + kNumberBytes;
            const std::size_t length =
                static_cast<std::size_t>(
                    static_cast<const char*>(std::memchr(text, '\n', rest.size() - kNumberBytes)) -
                    text) +
                1;
            out.append(text, length);
            rest.remove_prefix(kNumberBytes + length);
            if (rest.empty()) rest = front.records->next();
          }
        }
        if (out.size() >= (std::size_t{1} << 20)) emit(std::exchange(out, {}));
      }
    }
    if (!out.empty()) emit(out);
  }

  const PlannedJoin& plan_;
  const tabla& second_;
  Sizes sizes_;
  const std::string& folder_;
};

}  // namespace

std::size_t chain_memory(const std::vector<tabla>& inputs) {
  std::size_t bytes = 0;
  for (std::size_t t = 1; t < inputs.size(); ++t)
    bytes += kIndexBytesPerRow * inputs[t].data_rows();
  return bytes;
}

void join_chain_spilled(const std::vector<tabla>& inputs, ResultWriter& result, std::size_t budget,
                        const std::string& folder, Progress* progress) {
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(tables);
  result.header({plan.back().header.begin(), plan.back().header.end()});
  for (const tabla& table : inputs)
    if (table.data_rows() == 0) return;

  // The rows joined so far: the first table's, then each join's result.
  std::unique_ptr<Spill> so_far;
  std::size_t so_far_columns = inputs.front().oszlopok;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    if (progress) progress->spilling(s + 1, plan.size());
    const bool last = s + 1 == plan.size();
    const Rows first =
        so_far ? Rows(so_far->file(), so_far_columns, std::size_t{1} << 20) : Rows(inputs.front());
    std::unique_ptr<Spill> next;
    if (!last) next = std::make_unique<Spill>(folder, std::size_t{1} << 20);
    SpilledJoin join(plan[s], inputs[s + 1], budget, folder);
    join.run(
        first,
        [&](std::string_view lines) {
          if (next) {
            next->write(lines);
          } else {
            result.add_lines(lines);
          }
        },
        progress);
    if (next) next->flush();
    so_far = std::move(next);
    so_far_columns = plan[s].sources.size();
  }
}
