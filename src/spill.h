#pragma once

// Joins larger than memory. A chain whose indexes do not all fit the memory
// budget is joined in legs: as many joins at a time in one pass as
// have their indexes fit together, and each join whose index does not fit
// alone as a partitioned hash join: the rows of the table joined in, and
// the keys of the probing rows, are cut into partitions by the key's hash
// and written to temporary files; the partitions are joined side by side,
// one on each thread: each partition of the table is loaded (in chunks of
// rows where it is still too large, as with one key of very many rows),
// indexed and probed by the same partition's keys, which gives a group for
// every probing row: the cells that its matches add, in the table's order.
// A merge then reads the probing rows again, in order, takes each one's
// groups from its partition and lays out its joined rows on every core.
// The probing rows are never copied, and the merge gives the rows of the
// first table in order, each followed by its matches in the second table's
// order: the order of the one-pass join. The result of one leg is the
// probing side of the next.

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "tabla.h"

class Progress;
class RowSink;

// A temporary file could not be made, or written in full (a full disk).
class SpillFailed : public std::exception {
 public:
  const char* what() const noexcept override { return "a temporary file could not be written"; }
};

// Consecutive joins of a chain made the same way: `joins` joins in one
// pass, as join_chain makes them, their tables' indexes held together; or
// one join through files.
struct JoinLeg {
  std::size_t joins;
  bool through_files;
};

// Joins `inputs` (at least two tables, their rows still text) as join_chain
// does, using about `budget` bytes of memory and temporary files in
// `folder`, and hands the result, header and rows, to `sink`. The joins go
// in `legs`, left to right (none: every join through files); each
// leg probes with the rows joined before it, and all but the last write
// their result to a temporary file, a line a row. The first `cached` bytes
// of temporary files alive at a time stay in the system's cache; the files
// written past them go to the disk as they are written. Throws SpillFailed.
void join_chain_spilled(const std::vector<tabla>& inputs, RowSink& sink, std::size_t budget,
                        const std::string& folder, Progress* progress,
                        std::vector<JoinLeg> legs = {}, std::size_t cached = 0);
