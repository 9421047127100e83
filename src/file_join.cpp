#include "file_join.h"

#include <algorithm>
#include <utility>

#include "parallel.h"
#include "progress.h"
#include "row_index.h"

namespace {

// Partitions a join is cut into at most; a partition still too large is
// joined in chunks. Each side of a partition is a file of its own, kept
// open, so the number of files a process may have open bounds them too,
// beside the files a run holds anyway (kFilesBeside, and two results
// files a thread: heads and bodies).
constexpr std::size_t kMostParts = std::size_t{1} << key_hash::kMostPartitionBits;
constexpr std::size_t kFilesBeside = 64;

constexpr std::size_t kCachesPerPartition = 16;

std::size_t partition_bytes(std::size_t budget) {
  const std::size_t cache = os::core_cache_size().value_or(std::size_t{1} << 20);
  const std::size_t cached = std::clamp<std::size_t>(kCachesPerPartition * cache,
                                                     std::size_t{4} << 20, std::size_t{64} << 20);
  return std::min(cached, budget / 2);
}

Sizes sizes_for(const tabla& second, std::size_t budget) {
  Sizes sizes;
  const std::size_t needed = second.adat.size() + RowIndex::most_bytes(second);
  sizes.parts = 1;
  // A partition of a few rows saves nothing; its files cost.
  const std::size_t most = std::min(kMostParts, std::max<std::size_t>(second.data_rows() / 256, 1));
  const std::size_t share = budget / thread_count();
  // A thread's share holds the chunk it joins, the index over it and the
  // memory it builds the index in.
  const double text_part =
      needed > 0 ? static_cast<double>(second.adat.size()) / static_cast<double>(needed) : 1;
  const std::size_t row_bytes =
      second.adat.size() / std::max<std::size_t>(second.data_rows(), 1) + 1;
  const std::size_t aimed = partition_bytes(share);
  const std::size_t working =
      RowIndex::working_bytes(static_cast<std::size_t>(aimed * text_part) / row_bytes);
  const std::size_t target = aimed > 2 * working ? aimed - working : aimed / 2;
  while (sizes.parts < most && needed / sizes.parts > target) sizes.parts *= 2;
  const std::size_t files = os::open_files_limit();
  const std::size_t beside = kFilesBeside + 2 * thread_count();
  while (sizes.parts > 1 && (files < beside || 2 * sizes.parts > files - beside)) sizes.parts /= 2;
  sizes.part_bits = 0;
  while ((std::size_t{1} << sizes.part_bits) < sizes.parts) ++sizes.part_bits;
  sizes.buffer = std::clamp<std::size_t>(budget / (8 * sizes.parts), 256, 1 << 20);
  // A partition of the size aimed at is one chunk.
  sizes.chunk = std::max<std::size_t>(static_cast<std::size_t>(target * text_part), 1 << 12);
  sizes.probe = std::clamp<std::size_t>(share / 8, 1 << 12, sizes.chunk);
  sizes.scatter = std::clamp<std::size_t>(share / 8, 1 << 16, std::size_t{4} << 20);
  sizes.results = std::clamp<std::size_t>(share / 16, 1 << 16, 1 << 20);
  sizes.gathered = std::clamp<std::size_t>(share / 16, 1 << 16, 1 << 20);
  return sizes;
}

}  // namespace

std::size_t most_open_files() { return kFilesBeside + 2 * thread_count() + 2 * kMostParts; }

FileJoin::FileJoin(const PlannedJoin& plan, const tabla& second, std::size_t probing_columns,
                   std::size_t budget, SpillPlace& place)
    : plan(plan),
      probing_columns(probing_columns),
      second(second),
      sizes(sizes_for(second, budget)),
      place(place) {
  for (std::size_t k = 0; k < plan.first_columns.size(); ++k) key_columns.push_back(k);
  for (const Origin& source : plan.sources) {
    if (source.table == 1) {
      origins.push_back({1, matched_origins.size()});
      matched_origins.push_back({1, source.column});
    } else {
      origins.push_back({0, source.column});
    }
  }
}

void join_through_files(const FileJoin& join, const Rows& first, RowSink& out, Progress* progress,
                        MemoryAccount::Held& share) {
  const Rows second(join.second);
  Cut cut{progress, 0, first.bytes() + second.bytes()};
  ProbingParts probing = cut_probing(join, first, cut);
  std::vector<std::unique_ptr<Spill>>& keys = probing.keys;
  std::vector<std::unique_ptr<Spill>> seconds = cut_table(join, second, cut);
  // Partitions are joined side by side, each on one thread, which writes
  // its sections to a results file it leases; the files are kept for the
  // merge.
  ScratchPool<Results> results(
      [&] { return std::make_unique<Results>(join.place, join.sizes.results); });
  std::vector<std::vector<Section>> sections(join.sizes.parts);
  ordered_parallel(
      join.sizes.parts,
      [&](std::size_t p) {
        std::vector<Section> joined;
        // Past the line feed every partition's file ends in.
        if (keys[p]->size() > 1 && seconds[p]->size() > 1)
          join_partition(join, keys[p]->file(), seconds[p]->file(), *results.lease(), joined);
        keys[p].reset();
        seconds[p].reset();
        return joined;
      },
      [&, p = std::size_t{0}](std::vector<Section> joined) mutable {
        if (progress) progress->joining_part(p + 1, join.sizes.parts);
        sections[p++] = std::move(joined);
      });
  results.each([](Results& files) {
    files.heads.finish();
    files.bodies.finish();
    files.checkpoints.finish();
  });
  share.set(share.bytes() / 4);
  if (progress) progress->merging();
  merge_groups(join, first, probing, sections, out);
}
