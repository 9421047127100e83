#pragma once

// Every chain is joined here, in legs: as many joins at a time in one pass
// (one_pass.cpp) as have their indexes fit the memory budget together, and
// each join whose index does not fit alone through temporary files
// (file_join.h), which gives the rows of the first table in order, each
// followed by its matches in the second table's order: the order of the
// one-pass join. The result of one leg is the probing side of the next. A
// chain whose indexes all fit is one leg in one pass, and writes no file.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tabla.h"

class Progress;
class RowSink;
struct ChainSteps;

// Consecutive joins of a chain made the same way: `joins` joins in one
// pass, as join_chain makes them, their tables' indexes held together; or
// one join through files.
struct JoinLeg {
  std::size_t joins;
  bool through_files;
};

// Names the folder for temporary files when one is first needed.
using FolderChoice = std::function<std::string()>;

// Where a chain's joins are made: in one pass while their indexes fit in
// `budget` beside the input's text held in memory (`held_bytes`),
// otherwise through temporary files in `folder`, the first `cached` bytes
// of which alive at a time stay in the system's cache; the files written
// past them go to the disk as they are written.
struct JoinPlace {
  std::size_t budget;
  std::size_t held_bytes;
  FolderChoice folder;
  std::size_t cached = 0;
  // The input's text is read through the system's cache (mapped, or
  // spooled to a file) rather than held in memory.
  bool text_in_cache = false;
  // The memory this process may have, the system's cache that serves it
  // included (os::memory_limit); 0 where it is untold.
  std::size_t memory_limit = 0;
};

// What a run on thread_count() threads holds beside what grows with the
// input, the result or its threads' work: the program, a few buffers and
// each thread's stack.
std::size_t fixed_bytes();

// How the joins of a chain of `tables` are made at `place`, left to right:
// in one pass as many at a time as have their indexes fit in the budget
// together, beside the input's text held in memory, and, where the text is
// read through the system's cache, their tables' texts stay there beside
// what the process holds; through files each join that does not fit alone.
// None for a single table.
std::vector<JoinLeg> place_joins(const std::vector<tabla>& tables, const JoinPlace& place);

// Whether `legs` are one pass over the whole chain, or there are no joins.
bool in_one_pass(const std::vector<JoinLeg>& legs);

// Joins `inputs` left to right, as join_chain does, in `legs` (see
// place_joins) at `place`, and hands the result, header and rows, to
// `sink`. Each leg probes with the rows joined before it, and all but the
// last write their result to a temporary file, a line a row; a single leg
// in one pass is join_chain itself, and fills `steps`, if given, with the
// relations on the way. Throws SpillFailed.
void join_in_legs(const std::vector<tabla>& inputs, RowSink& sink, const std::vector<JoinLeg>& legs,
                  const JoinPlace& place, Progress* progress, ChainSteps* steps = nullptr);
