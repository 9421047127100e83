#pragma once

// Joins larger than memory. A chain whose indexes do not fit the memory
// budget is joined one join at a time, each as a partitioned hash join: the
// rows of both tables are cut into partitions by their key's hash and
// written to temporary files; each partition of the indexed table is loaded
// (in chunks of rows where it is still too large, as with one key of very
// many rows), indexed and probed by the same partition of the other table;
// and the partitions' results, each in the order of the probing rows, are
// merged back into that order. Every probing row lies in one partition, so
// the merge gives the rows of the first table in order, each followed by its
// matches in the second table's order: the order of the one-pass join. The
// result of one join is the probing side of the next.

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

// The memory that joining `inputs` in one pass takes besides the input's
// text: the indexes of every table after the first, from their row counts.
std::size_t chain_memory(const std::vector<tabla>& inputs);

// Joins `inputs` (at least two tables, their rows still text) as join_chain
// does, using about `budget` bytes of memory and temporary files in
// `folder`, and hands the result, header and rows, to `sink`. Throws
// SpillFailed.
void join_chain_spilled(const std::vector<tabla>& inputs, RowSink& sink, std::size_t budget,
                        const std::string& folder, Progress* progress);
