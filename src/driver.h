#pragma once

// The whole run of natjoin, as the program's main makes it, for a caller
// that shows more of it than the output (the page's module).

#include <cstddef>
#include <string>
#include <vector>

#include "join.h"
#include "reader.h"
#include "tabla.h"

// What a run read from its input, as its reader found it.
struct ReadInput {
  const Input& in;
  const std::vector<std::string>& nevek;
  std::size_t query_end;  // the offset behind the query's ')'
  // Null where the tables could not be read; the run then ends with its
  // message.
  const std::vector<tabla>* tables;
  const std::vector<std::size_t>& header_starts;  // the offset of each header read
};

// Is shown what a run read, before the run joins it, and, if it asks, the
// relations the join made on the way once it is done.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void read(const ReadInput& read) = 0;
  // Where the join is to put the relations on the way; none by default.
  virtual ChainSteps* steps() { return nullptr; }
  // The join is done, and steps() filled where the join saw them.
  virtual void joined() {}
  // A step of the run's progress (a phase begun, rows joined, bytes written)
  // has been taken, on the thread that took it.
  virtual void progressed() {}
};

// Runs natjoin on the command line `argv` and returns 0 once the output is
// written; any failure ends the process with its message and status, as
// the program does. Shows `observer`, if given, the relations read.
int run_natjoin(int argc, char** argv, RunObserver* observer);
