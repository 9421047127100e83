#pragma once

// Joins larger than memory. A chain whose indexes do not all fit the memory
// budget is joined in legs: as many joins at a time in one pass as have
// their indexes fit together, and each join whose index does not fit alone
// through temporary files (file_join.h), which gives the rows of the first
// table in order, each followed by its matches in the second table's
// order: the order of the one-pass join. The result of one leg is the
// probing side of the next.

#include <cstddef>
#include <string>
#include <vector>

#include "tabla.h"

class Progress;
class RowSink;

// Consecutive joins of a chain made the same way: `joins` joins in one
// pass, as join_chain makes them, their tables' indexes held together; or
// one join through files.
struct JoinLeg {
  std::size_t joins;
  bool through_files;
};

// Joins `inputs` (at least two tables) as join_chain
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
