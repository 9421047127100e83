#include "spill.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "chain_rows.h"
#include "join.h"
#include "os.h"
#include "parallel.h"
#include "progress.h"
#include "reader.h"
#include "row_index.h"
#include "writer.h"

namespace {

// What an index takes for each row it holds: the row's hash while it is
// built, its number, and its share of the slots.
constexpr std::size_t kIndexBytesPerRow = 32;
// Partitions a join is cut into at most; a partition still too large is
// joined in chunks.
constexpr std::size_t kMostParts = std::size_t{1} << key_hash::kMostPartitionBits;
// Text of probing rows a thread takes at a time.
constexpr std::size_t kProbeBytes = 1 << 18;
// Text a thread cuts into partitions at a time, at most: a few such pieces
// are under way at once, so a small budget takes smaller ones.
constexpr std::size_t kScatterPiece = std::size_t{4} << 20;

// The joined rows of one probing row are written as a group: the group's
// length in bytes, seven bits a byte, low bits first, then its rows, each
// ended by '\n'. A probing row without matches is a group of length 0.
void put_length(std::string& out, std::size_t length) {
  while (length >= 0x80) {
    out += static_cast<char>((length & 0x7f) | 0x80);
    length >>= 7;
  }
  out += static_cast<char>(length);
}

// A temporary file written at its end through a buffer.
class Spill {
 public:
  Spill(const std::string& folder, std::size_t buffer) : file_(folder), capacity_(buffer) {
    if (!file_.is_open()) throw SpillFailed();
  }

  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > capacity_) flush();
    if (bytes.size() >= capacity_) {
      if (!file_.write(bytes)) throw SpillFailed();
      return;
    }
    buffer_ += bytes;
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

// Reads a stretch of a temporary file front to back through a buffer: as
// runs of whole rows, each ended by '\n' (the buffer grows for a row longer
// than it), or as groups, each behind its length (a group may be longer
// than the buffer).
class FileReader {
 public:
  FileReader(const os::TempFile& file, std::size_t begin, std::size_t end, std::size_t bytes)
      : file_(&file),
        offset_(begin),
        end_(end),
        capacity_(std::max<std::size_t>(std::min(bytes, end - begin), 16)),
        buffer_(new char[capacity_]) {}

  // The next run of whole rows; empty at the end.
  std::string_view rows() {
    std::memmove(buffer_.get(), buffer_.get() + at_, filled_ - at_);
    filled_ -= at_;
    at_ = 0;
    for (;;) {
      while (filled_ < capacity_ && offset_ < end_) read_more();
      const char* const first = buffer_.get();
      const char* feed = first + filled_;
      while (feed > first && feed[-1] != '\n') --feed;
      at_ = static_cast<std::size_t>(feed - first);
      if (at_ > 0 || offset_ == end_) return {first, at_};
      // A row longer than the buffer.
      std::unique_ptr<char[]> larger(new char[2 * capacity_]);
      std::memcpy(larger.get(), buffer_.get(), filled_);
      buffer_ = std::move(larger);
      capacity_ *= 2;
    }
  }

  // The length of the next group.
  std::size_t length() {
    std::size_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at_ == filled_) refill();
      const auto byte = static_cast<unsigned char>(buffer_[at_++]);
      length |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return length;
    }
  }

  // Hands the next `bytes` to `take`, a buffer at a time.
  template <class Take>
  void take(std::size_t bytes, Take&& take) {
    while (bytes > 0) {
      if (at_ == filled_) refill();
      const std::size_t some = std::min(bytes, filled_ - at_);
      take(std::string_view(buffer_.get() + at_, some));
      at_ += some;
      bytes -= some;
    }
  }

 private:
  // Reads on behind the bytes in the buffer, as many as one read gives.
  void read_more() {
    const long long got = file_->read_at(
        buffer_.get() + filled_, std::min(capacity_ - filled_, end_ - offset_), offset_);
    if (got <= 0) throw SpillFailed();
    filled_ += static_cast<std::size_t>(got);
    offset_ += static_cast<std::size_t>(got);
  }
  void refill() {
    at_ = filled_ = 0;
    read_more();
  }

  const os::TempFile* file_;
  std::size_t offset_;
  std::size_t end_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;  // not cleared: only bytes read are read
  std::size_t filled_ = 0;          // bytes read into the buffer
  std::size_t at_ = 0;      // of those, the ones handed over
};

// The rows of a side of a join, in order: a table of the input, its rows
// still text (words between white space), or the result of the join
// before, one line a row (which may be empty).
class Rows {
 public:
  Rows(const tabla& table) : table_(&table), columns_(table.oszlopok) {}
  Rows(const os::TempFile& file, std::size_t columns) : file_(&file), columns_(columns) {}

  std::size_t columns() const { return columns_; }
  bool words() const { return table_ != nullptr; }

  // Hands the rows' text to `take` in pieces of whole rows, in order, a
  // batch of them at a time; a batch's pieces stay valid until the next.
  void pieces(std::size_t bytes,
              const std::function<void(const std::vector<std::string_view>&)>& take) const {
    if (table_ != nullptr) {
      take(cut_rows(table_->unsplit, table_->unsplit.size() / bytes + 1));
      return;
    }
    FileReader records(*file_, 0, file_->size(), bytes);
    std::vector<std::string> texts;
    for (std::string_view lines = records.rows(); !lines.empty();) {
      texts.clear();
      while (!lines.empty() && texts.size() < 2 * thread_count()) {
        texts.emplace_back(lines);
        lines = records.rows();
      }
      take({texts.begin(), texts.end()});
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
  const tabla* table_ = nullptr;
  const os::TempFile* file_ = nullptr;
  std::size_t columns_;
};

// The sizes of a join's pieces. The partitions are sized for the cache:
// a partition's index and texts, which its probes read at random, are
// kCachesPerPartition times a core's own cache at most (16 MiB for the
// usual 1 MiB), or half the budget where that is less. The budget sizes
// the buffers and the chunks, and never the partitions upward: partitions
// sized by a large budget were too large to probe in a cache, which made a
// larger budget slower than a smaller one.
struct Sizes {
  std::size_t parts;   // partitions
  std::size_t buffer;  // a partition's write buffer, a merged stream's read buffer
  std::size_t chunk;   // text of the indexed table's rows loaded at once
  std::size_t probe;   // text of probing rows taken at once
};

constexpr std::size_t kCachesPerPartition = 16;

std::size_t partition_bytes(std::size_t budget) {
  const std::size_t cache = os::core_cache_size().value_or(std::size_t{1} << 20);
  const std::size_t cached = std::clamp<std::size_t>(kCachesPerPartition * cache,
                                                     std::size_t{4} << 20, std::size_t{64} << 20);
  return std::min(cached, budget / 2);
}

Sizes sizes_for(const tabla& second, std::size_t budget) {
  Sizes sizes;
  const std::size_t needed = second.unsplit.size() + kIndexBytesPerRow * second.unsplit_rows;
  sizes.parts = 1;
  // A partition of a few rows saves nothing; its files cost.
  const std::size_t most =
      std::min(kMostParts, std::max<std::size_t>(second.unsplit_rows / 256, 1));
  const std::size_t target = partition_bytes(budget);
  while (sizes.parts < most && needed / sizes.parts > target) sizes.parts *= 2;
  sizes.buffer = std::clamp<std::size_t>(budget / (8 * sizes.parts), 256, 1 << 20);
  // The rows of a chunk, the index over them, and the joined rows of one
  // probing row that matches them all.
  sizes.chunk = std::max<std::size_t>(budget / 8, 1 << 12);
  sizes.probe = std::max<std::size_t>(budget / 8, 1 << 12);
  return sizes;
}

// The joined rows of one partition and chunk, a group for each probing row
// of the partition: a stretch of the results file.
struct Stretch {
  std::size_t begin;
  std::size_t end;
};

class SpilledJoin {
 public:
  SpilledJoin(const PlannedJoin& plan, const tabla& second, std::size_t budget,
              const std::string& folder)
      : plan_(plan),
        second_(second),
        budget_(budget),
        sizes_(sizes_for(second, budget)),
        folder_(folder) {
    for (const Source& source : plan.sources)
      origins_.push_back({source.from_second ? std::size_t{1} : std::size_t{0}, source.column});
  }

  // Joins `first` with the table and hands the result's rows, each ended by
  // '\n', to `emit` in order, in pieces that may cut a row.
  void run(const Rows& first, const std::function<void(std::string_view)>& emit,
           Progress* progress) {
    // The partition of each probing row, a byte a row, in their order.
    Spill order(folder_, std::size_t{1} << 20);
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
  // Writes each row to the partition of its key's hash, cutting pieces of
  // rows on every core; the partitions of probing rows go to `order`.
  std::vector<std::unique_ptr<Spill>> partition(const Rows& rows,
                                                const std::vector<std::size_t>& key,
                                                Spill* order) const {
    std::vector<std::unique_ptr<Spill>> parts;
    for (std::size_t p = 0; p < sizes_.parts; ++p)
      parts.push_back(std::make_unique<Spill>(folder_, sizes_.buffer));
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < sizes_.parts) ++bits;
    struct Scattered {
      std::vector<std::string> parts;
      std::string order;
    };
    ScratchPool<std::vector<Cell>> cell_buffers;
    const std::size_t piece = std::clamp<std::size_t>(budget_ / 32, 1 << 16, kScatterPiece);
    rows.pieces(piece, [&](const std::vector<std::string_view>& pieces) {
      ordered_parallel(
          pieces.size(),
          [&](std::size_t i) {
            Scattered scattered;
            scattered.parts.resize(sizes_.parts);
            const auto cells = cell_buffers.lease();
            rows.each(pieces[i], *cells, [&](std::string_view text, const Cell* row) {
              const std::size_t p = key_hash::partition(
                  hash_key(key.size(), [&](std::size_t k) { return row[key[k]]; }), bits);
              std::string& part = scattered.parts[p];
              part += text;
              part += '\n';
              if (order != nullptr) scattered.order += static_cast<char>(p);
            });
            return scattered;
          },
          [&](Scattered scattered) {
            for (std::size_t p = 0; p < sizes_.parts; ++p) parts[p]->write(scattered.parts[p]);
            if (order != nullptr) order->write(scattered.order);
          });
    });
    for (auto& part : parts) part->flush();
    return parts;
  }

  // Joins a partition: its rows of the table, a chunk at a time, indexed
  // and probed by its probing rows. Each chunk gives a stretch with a group
  // for every probing row.
  void join_part(const os::TempFile& first, std::size_t first_columns, const os::TempFile& second,
                 Spill& results, std::vector<Stretch>& stretches) {
    tabla rows;
    rows.set_header(second_.header_texts());
    FileReader chunks(second, 0, second.size(), sizes_.chunk);
    for (std::string_view chunk = chunks.rows(); !chunk.empty(); chunk = chunks.rows()) {
      rows.unsplit = chunk;
      rows.unsplit_rows = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      const RowIndex index(rows, plan_.second_columns);
      const std::size_t begin = results.size();
      FileReader probes(first, 0, first.size(), sizes_.probe);
      for (std::string_view piece = probes.rows(); !piece.empty(); piece = probes.rows())
        probe(index, piece, first_columns, results);
      stretches.push_back({begin, results.size()});
    }
  }

  // Looks the probing rows of `piece` up in `index`, on every core, and
  // writes a group of joined rows for each to `results`, in order. The
  // piece is cut between lines; each thread splits its part's rows itself.
  void probe(const RowIndex& index, std::string_view piece, std::size_t columns,
             Spill& results) const {
    std::vector<std::string_view> parts;
    for (const char* at = piece.data(); at < piece.data() + piece.size();) {
      const char* const end = piece.data() + piece.size();
      const char* cut = std::min(at + kProbeBytes, end);
      while (cut < end && cut[-1] != '\n') ++cut;
      parts.emplace_back(at, static_cast<std::size_t>(cut - at));
      at = cut;
    }
    const std::size_t width = std::max<std::size_t>(columns, 1);
    ScratchPool<tabla> row_buffers;
    ordered_parallel(
        parts.size(),
        [&](std::size_t p) {
          const auto rows = row_buffers.lease();
          rows->oszlopok = columns;
          rows->sorok = 1;
          rows->adat.clear();
          rows->adat.resize(width);  // row 0, the header's place, stays empty
          const std::string_view part = parts[p];
          for (const char* at = part.data(); at < part.data() + part.size(); ++rows->sorok) {
            rows->adat.resize_for_overwrite((rows->sorok + 1) * width);
            at = split_row(at, &rows->adat[rows->sorok * width], columns) + 1;
          }
          // A joined row is laid out from its two rows as the one-pass
          // join lays out a result row.
          const std::vector<TableRows> tables{TableRows(*rows), index.rows()};
          const RowLayout layout(origins_, tables);
          std::vector<RowLayout::Cursor> cursors(tables.size());
          std::vector<RowLayout::Kept> kept(layout.segments());
          std::vector<std::string_view> runs(layout.columns());
          std::string out;
          const auto add = [&](std::size_t row, RowNumber number) {
            const RowNumber numbers[] = {row, number};
            const std::size_t count =
                layout.runs(numbers, cursors.data(), kept.data(), runs.data());
            append_runs(out, runs.data(), count);
            out += '\n';
          };
          std::size_t next = 1;
          index.probe(Key{*rows, plan_.first_columns}, 1, rows->sorok,
                      [&](std::size_t row, Matches matches) {
                        out.append(row - next, '\0');
                        // The group goes behind a one-byte length, which is widened
                        // once the group is known to be longer.
                        const std::size_t at = out.size();
                        out += '\0';
                        index.each(matches, [&](RowNumber number) { add(row, number); });
                        std::string length;
                        put_length(length, out.size() - at - 1);
                        out.replace(at, 1, length);
                        next = row + 1;
                      });
          out.append(rows->sorok - next, '\0');
          return out;
        },
        [&](std::string out) { results.write(out); });
  }

  // Merges the partitions' results back into the order of the probing
  // rows: row by row, the row's group in each stretch of its partition,
  // chunk by chunk.
  void merge(const os::TempFile& order, const os::TempFile& results,
             const std::vector<std::vector<Stretch>>& stretches,
             const std::function<void(std::string_view)>& emit) const {
    std::size_t count = 0;
    for (const auto& part : stretches) count += part.size();
    const std::size_t buffer =
        std::clamp<std::size_t>(sizes_.chunk / std::max<std::size_t>(count, 1), 1 << 12, 1 << 20);
    std::vector<std::vector<FileReader>> fronts(stretches.size());
    for (std::size_t p = 0; p < stretches.size(); ++p)
      for (const Stretch& stretch : stretches[p])
        fronts[p].emplace_back(results, stretch.begin, stretch.end, buffer);
    std::vector<char> parts(1 << 16);
    for (std::size_t offset = 0; offset < order.size();) {
      const long long got = order.read_at(parts.data(), parts.size(), offset);
      if (got <= 0) throw SpillFailed();
      offset += static_cast<std::size_t>(got);
      for (long long i = 0; i < got; ++i)
        for (FileReader& front : fronts[static_cast<unsigned char>(parts[i])])
          front.take(front.length(), emit);
    }
  }

  const PlannedJoin& plan_;
  std::vector<Origin> origins_;  // of the joined row's columns: 0 the probing row, 1 the table's
  const tabla& second_;
  std::size_t budget_;
  Sizes sizes_;
  const std::string& folder_;
};

// Hands rows made into text, each ended by '\n', to `sink` in blocks, each
// row as one run of its cells; the text may be cut anywhere.
class LinesToSink {
 public:
  explicit LinesToSink(RowSink& sink) : sink_(sink), block_(sink.block()) {}

  void add(std::string_view lines) {
    for (std::size_t feed; (feed = lines.find('\n')) != std::string_view::npos;) {
      std::string_view row = lines.substr(0, feed);
      if (!partial_.empty()) row = partial_.append(row);
      block_->runs(&row, 1);
      partial_.clear();
      lines.remove_prefix(feed + 1);
      if (++rows_ == kRowsPerBlock) {
        sink_.add(std::exchange(block_, sink_.block()));
        rows_ = 0;
      }
    }
    partial_ += lines;
  }

  void finish() {
    if (rows_ > 0) sink_.add(std::move(block_));
  }

 private:
  static constexpr std::size_t kRowsPerBlock = 1 << 14;
  RowSink& sink_;
  std::unique_ptr<RowSink::Block> block_;
  std::size_t rows_ = 0;
  std::string partial_;  // the start of a row cut at the end of a text
};

}  // namespace

std::size_t chain_memory(const std::vector<tabla>& inputs) {
  std::size_t bytes = 0;
  for (std::size_t t = 1; t < inputs.size(); ++t)
    bytes += kIndexBytesPerRow * inputs[t].data_rows();
  return bytes;
}

void join_chain_spilled(const std::vector<tabla>& inputs, RowSink& sink, std::size_t budget,
                        const std::string& folder, Progress* progress) {
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(tables);
  sink.header({plan.back().header.begin(), plan.back().header.end()});
  for (const tabla& table : inputs)
    if (table.data_rows() == 0) return;

  // The rows joined so far: the first table's, then each join's result.
  std::unique_ptr<Spill> so_far;
  std::size_t so_far_columns = inputs.front().oszlopok;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    if (progress) progress->spilling(s + 1, plan.size());
    const bool last = s + 1 == plan.size();
    const Rows first = so_far ? Rows(so_far->file(), so_far_columns) : Rows(inputs.front());
    std::unique_ptr<Spill> next;
    if (!last) next = std::make_unique<Spill>(folder, std::size_t{1} << 20);
    std::optional<LinesToSink> result;
    if (last) result.emplace(sink);
    SpilledJoin join(plan[s], inputs[s + 1], budget, folder);
    join.run(
        first,
        [&](std::string_view lines) {
          if (next) {
            next->write(lines);
          } else {
            result->add(lines);
          }
        },
        progress);
    if (next) {
      next->flush();
    } else {
      result->finish();
    }
    so_far = std::move(next);
    so_far_columns = plan[s].sources.size();
  }
}
