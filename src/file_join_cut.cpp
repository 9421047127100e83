#include <algorithm>
#include <string>
#include <string_view>

#include "file_join.h"
#include "parallel.h"
#include "progress.h"
#include "read_pace.h"
#include "row_index.h"

namespace {

// Groups of partitions that take their turns to be written as one, for
// each thread.
constexpr std::size_t kTurnsPerThread = 4;
// Bytes of cut pieces held beside a piece for each thread.
constexpr std::size_t kMoreHeld = std::size_t{8} << 20;

// Writes each row to the partition of its key's hash, cutting pieces of
// rows on every core: the whole row, or with `order`, only its key's
// cells, its partition to `order` and each piece's rows to `piece_rows`.
std::vector<std::unique_ptr<Spill>> cut_into_partitions(const FileJoin& join, const Rows& rows,
                                                        const std::vector<std::size_t>& key,
                                                        Spill* order,
                                                        std::vector<std::size_t>* piece_rows,
                                                        Cut& cut) {
  std::vector<std::unique_ptr<Spill>> parts;
  for (std::size_t p = 0; p < join.sizes.parts; ++p)
    parts.push_back(std::make_unique<Spill>(join.place, join.sizes.buffer));
  // A piece's rows by partition; its strings are used again from one
  // piece to the next, without faulting in fresh memory each time.
  struct Scattered {
    std::vector<std::string> parts;
    std::string order;
  };
  ScratchPool<Scattered> scattered_pieces;
  ScratchPool<std::vector<Cell>> cell_buffers;
  const Rows::Pieces pieces = rows.pieces(join.sizes.scatter);
  // Each piece's rows go to the partitions' files in turn, written by the
  // threads that cut the pieces. A turn is a group of partitions, a few
  // for each thread, so that a piece is not handed on for each of
  // thousands of partitions; the order file is the last turn. A cut piece
  // waits for no turn: it is handed over, and the thread that finds a
  // group's next piece there writes it. A piece a thread is held or under
  // way at once, and up to as many more as kMoreHeld holds, so that a
  // thread seldom waits for room behind a slow piece; large pieces held
  // ahead would take from the system's cache what the cut reads under a
  // cap.
  const std::size_t groups = std::min(join.sizes.parts, kTurnsPerThread * thread_count());
  const std::size_t group_parts = (join.sizes.parts + groups - 1) / groups;
  const std::size_t more = std::min(thread_count(), kMoreHeld / join.sizes.scatter);
  InTurn<ScratchPool<Scattered>::Lease> turns(groups + (order != nullptr ? 1 : 0),
                                              thread_count() + more);
  const auto write = [&](std::size_t g, const ScratchPool<Scattered>::Lease& scattered) {
    if (g == groups) {
      order->write(scattered->order);
      return;
    }
    const std::size_t end = std::min(join.sizes.parts, (g + 1) * group_parts);
    for (std::size_t p = g * group_parts; p < end; ++p) parts[p]->write(scattered->parts[p]);
  };
  const auto cut_piece = [&](std::size_t i) {
    // Where the copy of the input sets the pace, the piece waits for it to
    // come near enough that both find the text in the system's cache.
    ReadPace::follow(pieces[i].data() + pieces[i].size());
    turns.start(i);
    auto scattered = scattered_pieces.lease();
    scattered->parts.resize(join.sizes.parts);
    for (std::string& part : scattered->parts) part.clear();
    scattered->order.clear();
    const auto cells = cell_buffers.lease();
    std::size_t count = 0;
    rows.each(pieces[i], *cells, [&](std::string_view text, const Cell* row) {
      ++count;
      const std::size_t p = key_hash::partition(
          hash_key(key.size(), [&](std::size_t k) { return row[key[k]]; }), join.sizes.part_bits);
      std::string& part = scattered->parts[p];
      if (order != nullptr) {
        for (std::size_t k = 0; k < key.size(); ++k) {
          if (k > 0) part += ',';
          part += row[key[k]].text();
        }
        scattered->order += static_cast<char>(p & 0xff);
        if (join.sizes.parts > kPartsInAByte) scattered->order += static_cast<char>(p >> 8);
      } else {
        part += text;
      }
      part += '\n';
    });
    turns.hand_over(i, std::move(scattered), write);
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

}  // namespace

ProbingParts cut_probing(const FileJoin& join, const Rows& first, Cut& cut) {
  ProbingParts probing;
  probing.order = std::make_unique<Spill>(join.place, join.sizes.results);
  probing.keys = cut_into_partitions(join, first, join.plan.first_columns, probing.order.get(),
                                     &probing.piece_rows, cut);
  probing.order->finish();
  return probing;
}

std::vector<std::unique_ptr<Spill>> cut_table(const FileJoin& join, const Rows& second, Cut& cut) {
  return cut_into_partitions(join, second, join.plan.second_columns, nullptr, nullptr, cut);
}
