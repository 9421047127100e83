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
  // Each piece appends its rows to the partitions' files itself, in
  // turn, so that the files are written on every core. A turn is a group
  // of partitions, a few for each thread, so that a piece does not wait
  // for a turn, and hand it on, for each of thousands of partitions; the
  // order file is the last turn.
  const std::size_t groups = std::min(join.sizes.parts, kTurnsPerThread * thread_count());
  const std::size_t group_parts = (join.sizes.parts + groups - 1) / groups;
  InTurn turns(groups + 1);
  const auto cut_piece = [&](std::size_t i) {
    // Where the copy of the input sets the pace, the piece waits for it to
    // come near enough that both find the text in the system's cache.
    ReadPace::follow(pieces[i].data() + pieces[i].size());
    const auto scattered = scattered_pieces.lease();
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
    for (std::size_t g = 0; g < groups; ++g)
      turns.write(g, i, [&] {
        const std::size_t end = std::min(join.sizes.parts, (g + 1) * group_parts);
        for (std::size_t p = g * group_parts; p < end; ++p) parts[p]->write(scattered->parts[p]);
      });
    if (order != nullptr) turns.write(groups, i, [&] { order->write(scattered->order); });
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
