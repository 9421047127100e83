#include "spill.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "chain_rows.h"
#include "join.h"
#include "memory_account.h"
#include "os.h"
#include "parallel.h"
#include "progress.h"
#include "reader.h"
#include "row_index.h"
#include "spill_files.h"
#include "spill_sinks.h"
#include "writer.h"

namespace {

// Partitions a join is cut into at most; a partition still too large is
// joined in chunks. Each side of a partition is a file of its own, kept
// open, so the number of files a process may have open bounds them too,
// beside the files a run holds anyway (kFilesBeside, and two results
// files a thread: heads and bodies).
constexpr std::size_t kMostParts = std::size_t{1} << key_hash::kMostPartitionBits;
constexpr std::size_t kFilesBeside = 64;
// The order file gives a probing row's partition in a byte, or in two
// (low byte first) where there are more partitions than a byte tells.
constexpr std::size_t kPartsInAByte = 256;
// The least share of the budget a thread of a join through files works
// with: fewer threads where the budget is smaller. What a thread holds is
// sized from its share (`Sizes`), but some of it has a floor: the blocks
// of formatted rows are a megabyte at least.
constexpr std::size_t kLeastShare = std::size_t{4} << 20;
// Text of probing rows a thread takes at a time.
constexpr std::size_t kProbeBytes = 1 << 18;
// The rows of a partition from one of the checkpoints the merge starts
// from to the next: for each piece of probing rows it starts, the merge
// steps through half of them, on average, in every partition's sections,
// and a checkpoint takes three words of a file.
constexpr std::size_t kCheckpointRows = 64;

// The sizes of a join's pieces. The partitions are sized for the cache:
// a partition's index and texts, which its probes read at random, are
// kCachesPerPartition times a core's own cache at most (16 MiB for the
// usual 1 MiB), or half a thread's share of the budget where that is less:
// partitions are joined side by side, one on each thread. The budget sizes
// the write buffers, and makes the pieces smaller where a thread's share is
// small, but never larger than a partition: a larger piece would not be
// probed within a cache, nor laid out without faulting in fresh memory.
//
// What a thread holds at a time, as parts of its share s of the budget:
// cutting, a piece of s/8 scattered by partition (up to twice that in its
// strings); joining a partition, the index of a chunk of it (the chunk and
// the chunk's index s/2 together), the cells of a piece of probing keys
// (s/8 of their text) and its results' three buffers (s/16 each); merging,
// the plans of two pieces of probing rows as they were cut (s/8 each; 32
// bytes a probing row with matches, and one for each megabyte of a hot
// key's group), a count for each partition and a front for each section of
// every partition (8 and 40 bytes), and the blocks it lays out. The
// partitions' write buffers are an eighth of the whole budget while the
// rows are cut. Every file is read mapped (the system's cache of the
// files, not the process's memory): the partitions, the rows the leg
// before wrote, and all the merge reads.
struct Sizes {
  std::size_t parts;     // partitions
  std::size_t buffer;    // a partition's write buffer
  std::size_t chunk;     // text of the indexed table's rows loaded at once
  std::size_t probe;     // text of probing keys taken at once
  std::size_t scatter;   // text cut into partitions at once
  std::size_t results;   // a results file's write buffer (heads or bodies)
  std::size_t gathered;  // groups' bytes in a piece of the merge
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
  const std::size_t needed = second.unsplit.size() + RowIndex::most_bytes(second);
  sizes.parts = 1;
  // A partition of a few rows saves nothing; its files cost.
  const std::size_t most =
      std::min(kMostParts, std::max<std::size_t>(second.unsplit_rows / 256, 1));
  const std::size_t share = budget / thread_count();
  const std::size_t target = partition_bytes(share);
  while (sizes.parts < most && needed / sizes.parts > target) sizes.parts *= 2;
  const std::size_t files = os::open_files_limit();
  const std::size_t beside = kFilesBeside + 2 * thread_count();
  while (sizes.parts > 1 && (files < beside || 2 * sizes.parts > files - beside)) sizes.parts /= 2;
  sizes.buffer = std::clamp<std::size_t>(budget / (8 * sizes.parts), 256, 1 << 20);
  // A thread's chunk and the index over it: a partition of the size aimed
  // at is one chunk.
  const double text_part =
      needed > 0 ? static_cast<double>(second.unsplit.size()) / static_cast<double>(needed) : 1;
  sizes.chunk = std::max<std::size_t>(static_cast<std::size_t>(target * text_part), 1 << 12);
  sizes.probe = std::clamp<std::size_t>(share / 8, 1 << 12, sizes.chunk);
  sizes.scatter = std::clamp<std::size_t>(share / 8, 1 << 16, std::size_t{4} << 20);
  sizes.results = std::clamp<std::size_t>(share / 16, 1 << 16, 1 << 20);
  sizes.gathered = std::clamp<std::size_t>(share / 16, 1 << 16, 1 << 20);
  return sizes;
}

// Where the merge starts reading a section's heads for the rows of its
// partition from a row on (counted from 0 in the partition's order): the
// head of the first group for a row at or after it, where that group's
// body lies, and the row behind the group before it, which the head's
// count of rows without matches is counted from.
struct Checkpoint {
  std::size_t head;
  std::size_t body;
  std::size_t base;
};

// The joined rows of one partition and chunk, a group for each probing row
// of the partition that has matches in the chunk: a section of a file of
// heads and the bodies behind `bodies` in a file of bodies, and, from
// `checkpoints` in a file of them, a checkpoint for every kCheckpointRows-th
// row of the partition, so that the merge can start anywhere among the
// probing rows.
struct Section {
  const os::TempFile* heads_file;
  std::size_t begin;
  std::size_t end;
  const os::TempFile* bodies_file;
  std::size_t bodies;
  const os::TempFile* checkpoints_file;
  std::size_t checkpoints;
  std::size_t checkpoints_end;
};

// The files a thread joining partitions writes its sections to.
struct Results {
  Results(SpillPlace& place, std::size_t buffer)
      : heads(place, buffer), bodies(place, buffer), checkpoints(place, buffer) {}
  Spill heads;
  Spill bodies;
  Spill checkpoints;
};

// One join through temporary files. The probing rows are never copied:
// their partitions hold only their keys, and the groups of joined rows only
// the cells that come from the table. The merge reads the probing rows
// again, in order, and lays out each joined row from its probing row and
// the cells of its match, as the one-pass join lays out a result row from
// its tables' rows.
class SpilledJoin {
 public:
  // Joins rows of `probing_columns` columns with `second`.
  SpilledJoin(const PlannedJoin& plan, const tabla& second, std::size_t probing_columns,
              std::size_t budget, SpillPlace& place)
      : plan_(plan),
        probing_columns_(probing_columns),
        second_(second),
        sizes_(sizes_for(second, budget)),
        place_(place) {
    for (std::size_t k = 0; k < plan.first_columns.size(); ++k) key_columns_.push_back(k);
    for (const Source& source : plan.sources) {
      if (source.from_second) {
        origins_.push_back({1, matched_origins_.size()});
        matched_origins_.push_back({0, source.column});
      } else {
        origins_.push_back({0, source.column});
      }
    }
  }

  // Joins `first` with the table and hands the joined rows to `out` (ToSink
  // or ToLines), in order. `share` holds the join's share of the memory
  // account; the merge gives back all but the quarter its plans take (the
  // partitions' and results' buffers, chunks and indexes are gone by then),
  // for the blocks of rows it lays out.
  template <class Out>
  void run(const Rows& first, Out& out, Progress* progress, MemoryAccount::Held& share) {
    // The partition of each probing row, a byte a row, in their order,
    // and the rows of each piece they were cut in.
    Spill order(place_, sizes_.results);
    std::vector<std::size_t> piece_rows;
    const Rows second(second_);
    Cut cut{progress, 0, first.bytes() + second.bytes()};
    std::vector<std::unique_ptr<Spill>> keys =
        partition(first, plan_.first_columns, &order, &piece_rows, cut);
    std::vector<std::unique_ptr<Spill>> seconds =
        partition(second, plan_.second_columns, nullptr, nullptr, cut);
    order.finish();
    // Partitions are joined side by side, each on one thread, which writes
    // its sections to a results file it leases; the files are kept for the
    // merge.
    ScratchPool<Results> results([&] { return std::make_unique<Results>(place_, sizes_.results); });
    std::vector<std::vector<Section>> sections(sizes_.parts);
    ordered_parallel(
        sizes_.parts,
        [&](std::size_t p) {
          std::vector<Section> joined;
          // Past the line feed every partition's file ends in.
          if (keys[p]->size() > 1 && seconds[p]->size() > 1)
            join_part(keys[p]->file(), seconds[p]->file(), *results.lease(), joined);
          keys[p].reset();
          seconds[p].reset();
          return joined;
        },
        [&, p = std::size_t{0}](std::vector<Section> joined) mutable {
          if (progress) progress->joining_part(p + 1, sizes_.parts);
          sections[p++] = std::move(joined);
        });
    results.each([](Results& files) {
      files.heads.finish();
      files.bodies.finish();
      files.checkpoints.finish();
    });
    share.set(share.bytes() / 4);
    if (progress) progress->merging();
    merge(first, order.file(), piece_rows, sections, out);
  }

 private:
  // How far cutting the rows into partitions has got, for the progress line.
  struct Cut {
    Progress* progress;
    std::size_t done;
    std::size_t bytes;
  };

  // Writes each row to the partition of its key's hash, cutting pieces of
  // rows on every core: the whole row, or with `order`, only its key's
  // cells, its partition to `order` and each piece's rows to `piece_rows`.
  std::vector<std::unique_ptr<Spill>> partition(const Rows& rows,
                                                const std::vector<std::size_t>& key, Spill* order,
                                                std::vector<std::size_t>* piece_rows,
                                                Cut& cut) const {
    std::vector<std::unique_ptr<Spill>> parts;
    for (std::size_t p = 0; p < sizes_.parts; ++p)
      parts.push_back(std::make_unique<Spill>(place_, sizes_.buffer));
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < sizes_.parts) ++bits;
    // A piece's rows by partition; its strings are used again from one
    // piece to the next, without faulting in fresh memory each time.
    struct Scattered {
      std::vector<std::string> parts;
      std::string order;
    };
    ScratchPool<Scattered> scattered_pieces;
    ScratchPool<std::vector<Cell>> cell_buffers;
    const std::vector<std::string_view> pieces = rows.pieces(sizes_.scatter);
    // Each piece appends its rows to the partitions' files itself, in
    // turn, so that the files are written on every core; the order file
    // is the last stream.
    InTurn turns(sizes_.parts + 1);
    const auto cut_piece = [&](std::size_t i) {
      const auto scattered = scattered_pieces.lease();
      scattered->parts.resize(sizes_.parts);
      for (std::string& part : scattered->parts) part.clear();
      scattered->order.clear();
      const auto cells = cell_buffers.lease();
      std::size_t count = 0;
      rows.each(pieces[i], *cells, [&](std::string_view text, const Cell* row) {
        ++count;
        const std::size_t p = key_hash::partition(
            hash_key(key.size(), [&](std::size_t k) { return row[key[k]]; }), bits);
        std::string& part = scattered->parts[p];
        if (order != nullptr) {
          for (std::size_t k = 0; k < key.size(); ++k) {
            if (k > 0) part += ',';
            part += row[key[k]].text();
          }
          scattered->order += static_cast<char>(p & 0xff);
          if (sizes_.parts > kPartsInAByte) scattered->order += static_cast<char>(p >> 8);
        } else {
          part += text;
        }
        part += '\n';
      });
      for (std::size_t p = 0; p < sizes_.parts; ++p)
        turns.write(p, i, [&] { parts[p]->write(scattered->parts[p]); });
      if (order != nullptr) turns.write(sizes_.parts, i, [&] { order->write(scattered->order); });
      return count;
    };
    ordered_parallel(
        pieces.size(),
        [&](std::size_t i) { return turns.failing_together([&] { return cut_piece(i); }); },
        [&, i = std::size_t{0}](std::size_t count) mutable {
          if (piece_rows != nullptr) piece_rows->push_back(count);
          cut.done += pieces[i++].size();
          if (cut.progress) cut.progress->spilled(cut.done, cut.bytes);
        });
    for (auto& part : parts) part->finish();
    return parts;
  }

  // Joins a partition: its rows of the table, a chunk at a time, indexed
  // and probed by its probing rows' keys. Each chunk gives a section with a
  // group for every probing row with matches in it.
  void join_part(const os::TempFile& keys, const os::TempFile& second, Results& results,
                 std::vector<Section>& sections) {
    const os::MappedFile second_rows(second);
    const os::MappedFile probing_keys(keys);
    if (!second_rows.is_mapped() || !probing_keys.is_mapped()) throw std::bad_alloc();
    const std::vector<std::string_view> pieces = cut_lines(probing_keys.bytes(), sizes_.probe);
    tabla rows;
    rows.set_header(second_.header_texts());
    for (const std::string_view chunk : cut_lines(second_rows.bytes(), sizes_.chunk)) {
      rows.unsplit = chunk;
      rows.unsplit_rows = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      const RowIndex index(rows, plan_.second_columns);
      Section& section = sections.emplace_back();
      section.heads_file = &results.heads.file();
      section.begin = results.heads.size();
      section.bodies_file = &results.bodies.file();
      section.bodies = results.bodies.size();
      section.checkpoints_file = &results.checkpoints.file();
      section.checkpoints = results.checkpoints.size();
      Probing probing;
      for (const std::string_view piece : pieces) probe(index, piece, results, probing);
      section.end = results.heads.size();
      section.checkpoints_end = results.checkpoints.size();
    }
  }

  // How far the probes of a section have got: the probing rows of the
  // partition so far, and of those, the ones behind its last group.
  struct Probing {
    std::size_t rows = 0;
    std::size_t unmatched = 0;
  };

  // The groups of a part of a piece of probing keys: the rows without
  // matches in front of the first group, which the part cannot number on
  // its own, are `lead`, and the ones behind the last (or all of them,
  // where none match) `tail`. Its marks are its checkpoints, as far as
  // the part can tell them.
  struct Probed {
    struct Mark {
      bool after_group;    // whether a group of the part comes before it
      std::size_t heads;   // bytes of `heads` in front of it
      std::size_t bodies;  // bytes of `bodies` in front of it
      std::size_t base;    // the part's row behind the group before it
    };
    std::string heads;  // but the first one's count of rows in front
    std::string bodies;
    std::optional<std::size_t> lead;
    std::size_t tail;
    std::size_t rows;
    std::vector<Mark> marks;
  };

  // Looks the probing keys of `piece` up in `index`, on every core, and
  // writes a group for each with matches to `results`, in order: the cells
  // of each match that the joined row takes from the table, a line a
  // match; and the checkpoints of its rows. `probing` says how far the
  // section has got. The piece is cut between lines; each thread splits
  // its part's keys itself.
  void probe(const RowIndex& index, std::string_view piece, Results& results,
             Probing& probing) const {
    std::vector<std::string_view> parts;
    std::vector<std::size_t> first_rows;  // of each part, in the partition
    for (const char *at = piece.data(), *const end = piece.data() + piece.size(); at < end;) {
      const char* cut = std::min(at + kProbeBytes, end);
      while (cut < end && cut[-1] != '\n') ++cut;
      first_rows.push_back(
          parts.empty() ? probing.rows
                        : first_rows.back() + static_cast<std::size_t>(std::count(
                                                  parts.back().begin(), parts.back().end(), '\n')));
      parts.emplace_back(at, static_cast<std::size_t>(cut - at));
      at = cut;
    }
    const std::size_t columns = key_columns_.size();
    const std::size_t width = std::max<std::size_t>(columns, 1);
    ScratchPool<tabla> key_buffers;
    ordered_parallel(
        parts.size(),
        [&](std::size_t p) {
          const auto keys = key_buffers.lease();
          keys->oszlopok = columns;
          keys->sorok = 1;
          keys->adat.clear();
          keys->adat.resize(width);  // row 0, the header's place, stays empty
          const std::string_view part = parts[p];
          for (const char* at = part.data(); at < part.data() + part.size(); ++keys->sorok) {
            keys->adat.resize_for_overwrite((keys->sorok + 1) * width);
            at = split_row(at, &keys->adat[keys->sorok * width], columns) + 1;
          }
          const std::vector<TableRows> tables{index.rows()};
          const RowLayout layout(matched_origins_, tables);
          RowRuns runs(layout);
          Probed probed;
          probed.rows = keys->sorok - 1;
          std::string& out = probed.bodies;
          std::size_t next = 1;  // the row behind the last with matches
          // Marks the checkpoints of the part's rows in front of `row`
          // (counted from 1): rows of the partition a multiple of
          // kCheckpointRows.
          const std::size_t first_mark = (kCheckpointRows - first_rows[p] % kCheckpointRows) %
                                         kCheckpointRows;  // of the part's rows, from 0
          const auto mark_until = [&](std::size_t row) {
            for (std::size_t at = first_mark + probed.marks.size() * kCheckpointRows; at < row - 1;
                 at += kCheckpointRows)
              probed.marks.push_back(
                  {probed.lead.has_value(), probed.heads.size(), out.size(), next - 1});
          };
          index.probe(Key{*keys, key_columns_}, 1, keys->sorok,
                      [&](std::size_t row, Matches matches) {
                        mark_until(row + 1);
                        if (probed.lead)
                          put_number(probed.heads, row - next);
                        else
                          probed.lead = row - next;
                        const std::size_t at = out.size();
                        index.each(matches, [&](RowNumber number) {
                          const std::span<const std::string_view> row = runs.of(&number);
                          append_runs(out, row.data(), row.size());
                          out += '\n';
                        });
                        put_number(probed.heads, out.size() - at);
                        next = row + 1;
                      });
          mark_until(keys->sorok);
          probed.tail = keys->sorok - next;
          return probed;
        },
        [&](const Probed& probed) {
          // The heads' file holds the first group's count of rows in front
          // ahead of the part's heads.
          const std::size_t heads = results.heads.size();
          const std::size_t bodies = results.bodies.size();
          const std::size_t lead =
              probed.lead ? number_length(probing.unmatched + *probed.lead) : 0;
          std::vector<Checkpoint> checkpoints;
          for (const Probed::Mark& mark : probed.marks) {
            if (mark.after_group)
              checkpoints.push_back(
                  {heads + lead + mark.heads, bodies + mark.bodies, probing.rows + mark.base});
            else
              checkpoints.push_back({heads, bodies, probing.rows - probing.unmatched});
          }
          results.checkpoints.write({reinterpret_cast<const char*>(checkpoints.data()),
                                     checkpoints.size() * sizeof(Checkpoint)});
          if (probed.lead) {
            std::string skipped;
            put_number(skipped, probing.unmatched + *probed.lead);
            results.heads.write(skipped);
            results.heads.write(probed.heads);
            results.bodies.write(probed.bodies);
            probing.unmatched = 0;
          }
          probing.unmatched += probed.tail;
          probing.rows += probed.rows;
        });
  }

  // Reads the probing rows again, in order, and for each row the heads of
  // its groups in the sections of its partition that have one for it,
  // chunk by chunk: the groups are the cells of the rows it joins with, in
  // the table's order. The rows are taken in the pieces they were cut into
  // partitions in, a few for each thread at a time, and every step is made
  // on every core: each piece's rows of every partition are counted from
  // the order file, which gives each piece the rows of every partition in
  // front of it; each piece finds its rows' first groups from the
  // sections' checkpoints and plans its groups into pieces of the result,
  // by where their bodies lie (a hot key's group is cut between rows over
  // as many pieces as it fills); and the pieces planned are laid out and
  // handed to `out` in order.
  template <class Out>
  void merge(const Rows& first, const os::TempFile& order,
             const std::vector<std::size_t>& piece_rows,
             const std::vector<std::vector<Section>>& sections, Out& out) const {
    const Fronts fronts(sections, matched_origins_.size());
    const os::MappedFile partitions(order);
    if (!partitions.is_mapped()) throw std::bad_alloc();
    const Order order_of{reinterpret_cast<const unsigned char*>(partitions.bytes().data()),
                         sizes_.parts > kPartsInAByte};
    const std::size_t at_once = 2 * thread_count();
    // For each piece taken at once: its rows of each partition, then the
    // rows of each partition in front of it, and its plan.
    std::vector<std::vector<std::size_t>> counts(at_once);
    std::vector<PlannedText> plans(at_once);
    std::vector<std::size_t> in_front(sizes_.parts, 0);  // of the pieces still to take
    ScratchPool<std::vector<Front>> fronts_of_pieces;    // each piece's, one for every section
    std::size_t taken = 0;                               // pieces
    std::size_t row = 0;                                 // probing rows in front of the next piece
    const std::vector<std::string_view> texts = first.pieces(sizes_.scatter);
    for (std::size_t from = 0; from < texts.size(); from += at_once) {
      const std::size_t count = std::min(at_once, texts.size() - from);
      std::vector<std::size_t> first_rows(count);
      for (std::size_t t = 0; t < count; ++t) {
        first_rows[t] = row;
        row += piece_rows.at(taken + t);
      }
      ordered_parallel(
          count,
          [&](std::size_t t) {
            std::vector<std::size_t>& rows = counts[t];
            rows.assign(sizes_.parts, 0);
            const std::size_t end = first_rows[t] + piece_rows[taken + t];
            for (std::size_t r = first_rows[t]; r < end; ++r) ++rows[order_of(r)];
            return t;
          },
          [&](std::size_t t) {
            for (std::size_t p = 0; p < sizes_.parts; ++p)
              in_front[p] += std::exchange(counts[t][p], in_front[p]);
          });
      ordered_parallel(
          count,
          [&](std::size_t t) {
            plan(first, texts[from + t], first_rows[t], counts[t], fronts, order_of,
                 *fronts_of_pieces.lease(), plans[t]);
            return t;
          },
          [](std::size_t) {});
      std::vector<const Planned*> planned;
      for (std::size_t t = 0; t < count; ++t)
        for (std::size_t i = 0; i < plans[t].used; ++i) planned.push_back(&plans[t].pieces[i]);
      ordered_parallel(
          planned.size(), [&](std::size_t i) { return lay_out_piece(*planned[i], fronts, out); },
          [&](typename Out::Piece piece) { out.add(std::move(piece)); });
      taken += count;
    }
  }

  // The partition of each probing row, from the order file mapped.
  struct Order {
    const unsigned char* bytes;
    bool two;  // bytes a row
    std::size_t operator()(std::size_t row) const {
      return two ? bytes[2 * row] | std::size_t{bytes[2 * row + 1]} << 8 : bytes[row];
    }
  };

  // Where the merge reads a section's heads: the next group's, the row of
  // the partition it is for (counted from 0 in the partition's order), and
  // where its body lies.
  struct Front {
    const char* at;
    const char* end;
    std::size_t body;
    std::size_t length;
    std::size_t due;
    // Reads the head of the group behind the one for `row`'s predecessor.
    void next(std::size_t row) {
      body += length;
      if (at == end) {
        due = SIZE_MAX;
        return;
      }
      due = row + take_number(at);
      length = take_number(at);
    }
  };

  // The sections, numbered partition by partition, with their files
  // mapped, for every piece of the merge to start its fronts from and read
  // its bodies in.
  class Fronts {
   public:
    // The bodies' rows are of `columns` cells.
    Fronts(const std::vector<std::vector<Section>>& sections, std::size_t columns) {
      for (const std::vector<Section>& part : sections) {
        first_.push_back(all_.size());
        for (const Section& section : part) {
          all_.push_back(&section);
          heads_.push_back(mapped(*section.heads_file).data());
          checkpoints_.push_back(mapped(*section.checkpoints_file).data() + section.checkpoints);
          const std::string_view bodies = mapped(*section.bodies_file);
          std::size_t b = 0;
          while (b < bodies_.size() && bodies_[b].unsplit.data() != bodies.data()) ++b;
          if (b == bodies_.size()) {
            tabla& rows = bodies_.emplace_back();
            rows.oszlopok = columns;
            rows.unsplit = bodies;
            rows.unsplit_rows = 1;
          }
          bodies_of_.push_back(b);
        }
      }
      first_.push_back(all_.size());
    }

    // The sections of partition p are first(p) to first(p + 1).
    std::size_t first(std::size_t p) const { return first_[p]; }

    // Section s's front for the rows of its partition from `row` on.
    Front start(std::size_t s, std::size_t row) const {
      const Section& section = *all_[s];
      // Every partition with a section has a row, and so a checkpoint.
      const std::size_t checkpoints =
          (section.checkpoints_end - section.checkpoints) / sizeof(Checkpoint);
      Checkpoint from;
      std::memcpy(
          &from,
          checkpoints_[s] + std::min(row / kCheckpointRows, checkpoints - 1) * sizeof(Checkpoint),
          sizeof from);
      Front front{heads_[s] + from.head, heads_[s] + section.end, from.body, 0, 0};
      front.next(from.base);
      while (front.due < row) front.next(front.due + 1);
      return front;
    }

    // The file of bodies that section s's bodies lie in, numbered, and
    // the file's rows.
    std::size_t bodies_of(std::size_t s) const { return bodies_of_[s]; }
    const tabla& bodies(std::size_t b) const { return bodies_[b]; }
    std::size_t bodies_files() const { return bodies_.size(); }

   private:
    std::string_view mapped(const os::TempFile& file) {
      std::size_t map = 0;
      while (map < files_.size() && files_[map] != &file) ++map;
      if (map == files_.size()) {
        files_.push_back(&file);
        maps_.push_back(std::make_unique<os::MappedFile>(file));
        if (!maps_.back()->is_mapped()) throw std::bad_alloc();
        // Each piece reads a little of every section: read ahead, what
        // it does not read would take the place, under a memory cap, of
        // what the pieces after it read.
        maps_.back()->expect_random_reads();
      }
      return maps_[map]->bytes();
    }

    std::vector<const Section*> all_;
    std::vector<std::size_t> first_;
    std::vector<const char*> heads_;        // each section's heads, mapped
    std::vector<const char*> checkpoints_;  // and its first checkpoint
    std::vector<std::size_t> bodies_of_;
    std::deque<tabla> bodies_;  // the files of bodies, mapped
    std::vector<const os::TempFile*> files_;
    std::vector<std::unique_ptr<os::MappedFile>> maps_;
  };

  // The matches of consecutive probing rows of one text, planned for
  // laying out on any thread: each match's probing row and where its
  // group's rows lie (a hot key's group may be cut between rows over
  // several pieces).
  struct Planned {
    struct Match {
      RowNumber row;        // in `probing`
      std::size_t section;  // whose bodies file holds its rows
      std::size_t begin;    // of its rows in that file
      std::size_t end;
    };
    std::string_view probing;
    std::vector<Match> matches;
    std::size_t bytes = 0;  // of the matches' rows
    std::size_t most = 0;

    // Starts the piece anew for rows of `bytes` at most, enough for a
    // thread to lay out at once.
    void start(std::string_view text, std::size_t bytes_at_most) {
      probing = text;
      matches.clear();
      bytes = 0;
      most = bytes_at_most;
    }
    std::size_t room() const { return most > bytes ? most - bytes : 0; }
    void add(RowNumber row, std::size_t section, std::size_t begin, std::size_t end) {
      matches.push_back({row, section, begin, end});
      bytes += end - begin;
    }
    // A match takes about as much as 32 bytes of rows.
    bool full() const { return bytes >= most || matches.size() >= most / 32; }
  };

  // The pieces of the result planned for one piece of probing rows; kept
  // from one piece to the next, so that their buffers are neither asked for
  // nor faulted in anew.
  struct PlannedText {
    std::vector<Planned> pieces;
    std::size_t used = 0;
    Planned& next() {
      if (used == pieces.size()) pieces.emplace_back();
      return pieces[used++];
    }
  };

  // Plans the groups of the rows of `text`, the probing rows from
  // `first_row` on, of which `in_front` are the rows of each partition in
  // front (counted on as the rows are read), with a front for every section
  // kept in `fronts`.
  void plan(const Rows& first, std::string_view text, std::size_t first_row,
            std::vector<std::size_t>& in_front, const Fronts& sections, const Order& order_of,
            std::vector<Front>& fronts, PlannedText& planned) const {
    fronts.clear();
    for (std::size_t p = 0; p < sizes_.parts; ++p)
      for (std::size_t s = sections.first(p); s < sections.first(p + 1); ++s)
        fronts.push_back(sections.start(s, in_front[p]));
    planned.used = 0;
    Planned* piece = nullptr;
    std::size_t probing = first_row;
    first.starts(text, [&](const char* row) {
      const std::size_t p = order_of(probing++);
      const std::size_t in_part = in_front[p]++;
      for (std::size_t s = sections.first(p); s < sections.first(p + 1); ++s) {
        Front& front = fronts[s];
        if (front.due != in_part) continue;
        // A hot key's group may be far larger than a piece: it is cut
        // between rows into as many pieces as it fills, which keep its
        // order.
        const std::size_t end = front.body + front.length;
        for (std::size_t begin = front.body; begin < end;) {
          if (piece == nullptr || piece->full()) {
            piece = &planned.next();
            piece->start(text, sizes_.gathered);
          }
          const std::size_t cut =
              end - begin <= piece->room()
                  ? end
                  : row_end(sections.bodies(sections.bodies_of(s)).unsplit,
                            begin + std::max<std::size_t>(piece->room(), 1), end);
          piece->add(static_cast<RowNumber>(row - text.data()), s, begin, cut);
          begin = cut;
        }
        front.next(in_part + 1);
      }
    });
  }

  // The place behind the row of `bodies` that holds the byte before `at`:
  // the first at or after `at` that follows a '\n', or `end`.
  static std::size_t row_end(std::string_view bodies, std::size_t at, std::size_t end) {
    const void* line = std::memchr(bodies.data() + at - 1, '\n', end - (at - 1));
    return line == nullptr
               ? end
               : static_cast<std::size_t>(static_cast<const char*>(line) - bodies.data()) + 1;
  }

  // Lays out the joined rows of `piece`: each probing row with the cells of
  // each of its matches, as the one-pass join lays out a result row from its
  // tables' rows, the probing rows' text and the file of bodies its match's
  // group lies in.
  template <class Out>
  typename Out::Piece lay_out_piece(const Planned& piece, const Fronts& all, Out& out) const {
    tabla probing;
    probing.oszlopok = probing_columns_;
    probing.unsplit = piece.probing;
    probing.unsplit_rows = 1;
    // A layout for each file of bodies, made as the piece first needs it.
    struct Layout {
      Layout(const std::vector<Origin>& origins, const tabla& probing, const tabla& bodies)
          : tables{TableRows(probing), TableRows(bodies)},
            layout(origins, tables),
            runs(layout),
            text(bodies.unsplit.data()) {}
      std::vector<TableRows> tables;
      RowLayout layout;
      RowRuns runs;
      const char* text;
    };
    std::vector<std::unique_ptr<Layout>> layouts(all.bodies_files());
    typename Out::Piece rows = out.piece();
    for (const typename Planned::Match& match : piece.matches) {
      const std::size_t b = all.bodies_of(match.section);
      if (!layouts[b]) layouts[b] = std::make_unique<Layout>(origins_, probing, all.bodies(b));
      Layout& layout = *layouts[b];
      const char* const end = layout.text + match.end;
      RowNumber numbers[] = {match.row, 0};
      for (const char* line = layout.text + match.begin; line < end; line = after_line(line, end)) {
        numbers[1] = static_cast<RowNumber>(line - layout.text);
        const std::span<const std::string_view> row = layout.runs.of(numbers);
        Out::row(rows, row.data(), row.size());
      }
    }
    return rows;
  }

  const PlannedJoin& plan_;
  std::size_t probing_columns_;
  // The probing rows' key columns in their partitions: all of them.
  std::vector<std::size_t> key_columns_;
  // Of the joined row's columns: 0 the probing row, 1 the match's cells.
  std::vector<Origin> origins_;
  // Of the match's cells: the table's columns.
  std::vector<Origin> matched_origins_;
  const tabla& second_;
  Sizes sizes_;
  SpillPlace& place_;
};

// The tables of a leg of joins made in one pass: the rows joined before
// it, which are the first table's or the rows of the file the leg
// before wrote, read as a table's rows are read from the input; and the
// tables it joins in.
class OnePass {
 public:
  OnePass(const std::vector<tabla>& inputs, const std::vector<PlannedJoin>& plan,
          std::size_t first_join, const JoinLeg& leg, const RowLines& so_far)
      : tables_{&inputs.front()} {
    if (so_far.file) {
      mapped_ = std::make_unique<os::MappedFile>(so_far.file->file());
      if (!mapped_->is_mapped()) throw std::bad_alloc();
      const std::vector<std::string>& header = plan[first_join - 1].header;
      so_far_.set_header({header.begin(), header.end()});
      so_far_.unsplit = mapped_->bytes();
      so_far_.unsplit_rows = so_far.rows;
      tables_.front() = &so_far_;
    }
    for (std::size_t t = first_join + 1; t <= first_join + leg.joins; ++t)
      tables_.push_back(&inputs[t]);
  }

  const std::vector<const tabla*>& tables() const { return tables_; }

 private:
  std::unique_ptr<os::MappedFile> mapped_;
  tabla so_far_;
  std::vector<const tabla*> tables_;
};

}  // namespace

void join_chain_spilled(const std::vector<tabla>& inputs, RowSink& sink, std::size_t budget,
                        const std::string& folder, Progress* progress,
                        std::vector<JoinLeg> legs, std::size_t cached) {
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(tables);
  sink.header({plan.back().header.begin(), plan.back().header.end()});
  for (const tabla& table : inputs)
    if (table.data_rows() == 0) return;
  if (legs.empty()) legs.assign(plan.size(), {1, true});

  SpillPlace place(folder, cached);
  // The rows joined so far: the first table's, then each leg's result,
  // which the last leg hands to the sink.
  RowLines so_far;
  std::size_t so_far_columns = inputs.front().oszlopok;
  std::size_t s = 0;  // joins made
  for (const JoinLeg& leg : legs) {
    const bool last = s + leg.joins == plan.size();
    RowLines next;
    if (!last) next.file = std::make_unique<Spill>(place, std::size_t{1} << 20);
    if (leg.through_files) {
      std::optional<os::MappedFile> lines;
      if (so_far.file) {
        lines.emplace(so_far.file->file());
        if (!lines->is_mapped()) throw std::bad_alloc();
      }
      const Rows first = lines ? Rows(lines->bytes(), so_far_columns) : Rows(inputs.front());
      // The join holds what the budget has left (its pieces, partitions,
      // chunks and buffers are sized from that share) until it merges: its
      // merge keeps a quarter, and the blocks of rows it lays out draw
      // from the rest themselves.
      MemoryAccount& account = MemoryAccount::current();
      MemoryAccount::Held share(account, std::min(budget, account.left()));
      // Each thread works with a share of kLeastShare at least, or its
      // share of the rows where they are fewer: on many cores a small
      // budget takes fewer threads. Shares under a megabyte are left be
      // (what a thread holds of so few rows is less than its floors).
      const std::size_t held =
          std::min((first.bytes() + inputs[s + 1].unsplit.size()) / thread_count(), kLeastShare);
      const ThreadLimit threads(held < (std::size_t{1} << 20) ? thread_count()
                                                              : share.bytes() / held);
      if (progress) progress->spilling(s + 1, plan.size());
      SpilledJoin join(plan[s], inputs[s + 1], so_far_columns, share.bytes(), place);
      if (last) {
        ToSink result(sink);
        join.run(first, result, progress, share);
      } else {
        ToLines lines(next);
        join.run(first, lines, progress, share);
      }
    } else {
      if (progress) progress->leg(s + 1, plan.size());
      const OnePass pass(inputs, plan, s, leg, so_far);
      if (last) {
        RowsOnly result(sink);
        join_chain(pass.tables(), result, progress);
      } else {
        LinesSink lines(next);
        join_chain(pass.tables(), lines, progress);
      }
    }
    if (last) return;
    s += leg.joins;
    next.file->finish();
    so_far = std::move(next);
    so_far_columns = plan[s - 1].sources.size();
    // No row joined so far: none joins on.
    if (so_far.rows == 0) return;
  }
}
