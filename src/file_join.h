#pragma once

// One join through temporary files, as chain_legs.cpp calls it for a join
// whose index does not fit the budget alone: a partitioned hash join. The
// probing rows are never copied: their partitions hold only their keys, and
// the groups of joined rows only the cells that come from the table. Its
// stages, each in a file of its own:
// - both sides cut into partitions by their keys' hash, written to
//   temporary files (file_join_cut.cpp);
// - the partitions joined side by side, one on each thread: a partition's
//   table rows indexed a chunk at a time (more than one where the
//   partition is still too large, as with one key of very many rows) and
//   probed by its keys, which writes a group of matched cells, in the
//   table's order, for every probing row with matches (file_join_probe.cpp);
// - the merge, which reads the probing rows again, in order, takes each
//   one's groups from its partition and lays out its joined rows on every
//   core, as the one-pass join lays out a result row from its tables' rows;
//   it reads the groups' files in ahead of itself and lets them go behind
//   (file_join_merge.cpp).

#include <cstddef>
#include <memory>
#include <vector>

#include "chain_rows.h"
#include "join.h"
#include "memory_account.h"
#include "os.h"
#include "spill_files.h"
#include "tabla.h"

class Progress;

// The order file gives a probing row's partition in a byte, or in two
// (low byte first) where there are more partitions than a byte tells.
constexpr std::size_t kPartsInAByte = 256;
// The rows of a partition from one of the checkpoints the merge starts
// from to the next: for each piece of probing rows it starts, the merge
// steps through half of them, on average, in every partition's sections,
// and a checkpoint takes three words of a file.
constexpr std::size_t kCheckpointRows = 64;

// The sizes of a join's pieces. The partitions are sized for the cache:
// a partition's index and texts, which its probes read at random, are
// kCachesPerPartition times a core's own cache at most, or half a
// thread's share of the budget where that is less: partitions are joined
// side by side, one on each thread. The budget sizes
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
  unsigned part_bits;    // of the hash that choose them: parts is 2^part_bits
  std::size_t buffer;    // a partition's write buffer
  std::size_t chunk;     // text of the indexed table's rows loaded at once
  std::size_t probe;     // text of probing keys taken at once
  std::size_t scatter;   // text cut into partitions at once
  std::size_t results;   // a results file's write buffer (heads or bodies)
  std::size_t gathered;  // groups' bytes in a piece of the merge
};

// One join through files, as each of its stages reads it.
struct FileJoin {
  // Joins rows of `probing_columns` columns with `second`, sized for
  // `budget` bytes, its files in `place`.
  FileJoin(const PlannedJoin& plan, const tabla& second, std::size_t probing_columns,
           std::size_t budget, SpillPlace& place);
  FileJoin(const FileJoin&) = delete;
  FileJoin& operator=(const FileJoin&) = delete;

  const PlannedJoin& plan;
  std::size_t probing_columns;
  const tabla& second;
  Sizes sizes;
  SpillPlace& place;
  // The probing rows' key columns in their partitions: all of them.
  std::vector<std::size_t> key_columns;
  // Of the joined row's columns: 0 the probing row, 1 the match's cells.
  std::vector<Origin> origins;
  // Of the match's cells: the table's columns, table 1 of a partition's
  // probe (its probing keys are table 0).
  std::vector<Origin> matched_origins;
};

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

// Bytes begin .. end-1 of a temporary file.
struct FilePart {
  const os::TempFile* file;
  std::size_t begin;
  std::size_t end;
};

// The joined rows of one partition and chunk, a group for each probing row
// of the partition that has matches in the chunk: its heads, its bodies,
// and a checkpoint for every kCheckpointRows-th row of the partition, so
// that the merge can start anywhere among the probing rows.
struct Section {
  FilePart heads;
  FilePart bodies;
  FilePart checkpoints;
};

// The files a thread joining partitions writes its sections to.
struct Results {
  Results(SpillPlace& place, std::size_t buffer)
      : heads(place, buffer), bodies(place, buffer), checkpoints(place, buffer) {}
  Spill heads;
  Spill bodies;
  Spill checkpoints;
};

// Joins `first` with the table and hands the joined rows, in blocks, to
// `out` in order (not the header). `share` holds the join's share of the
// memory account; the merge gives back all but the quarter its plans take
// (the partitions' and results' buffers, chunks and indexes are gone by
// then), for the blocks of rows it lays out.
void join_through_files(const FileJoin& join, const Rows& first, RowSink& out, Progress* progress,
                        MemoryAccount::Held& share);

// How far cutting the rows into partitions has got, for the progress line.
struct Cut {
  Progress* progress;
  std::size_t done;
  std::size_t bytes;
};

// The probing rows cut into partitions: each partition's keys, the order
// file (each probing row's partition, a byte or two a row, in their order),
// and the rows of each piece they were cut in.
struct ProbingParts {
  std::vector<std::unique_ptr<Spill>> keys;
  std::unique_ptr<Spill> order;
  std::vector<std::size_t> piece_rows;
};

// Writes the key cells of each probing row to the partition of its key's
// hash, cutting pieces of rows on every core.
ProbingParts cut_probing(const FileJoin& join, const Rows& first, Cut& cut);

// Writes each row of the table joined in, whole, to the partition of its
// key's hash, cutting pieces of rows on every core.
std::vector<std::unique_ptr<Spill>> cut_table(const FileJoin& join, const Rows& second, Cut& cut);

// Joins a partition: its rows of the table, a chunk at a time, indexed
// and probed by its probing rows' keys. Each chunk gives a section with a
// group for every probing row with matches in it.
void join_partition(const FileJoin& join, const os::TempFile& keys, const os::TempFile& second,
                    Results& results, std::vector<Section>& sections);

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
void merge_groups(const FileJoin& join, const Rows& first, const ProbingParts& probing,
                  const std::vector<std::vector<Section>>& sections, RowSink& out);
