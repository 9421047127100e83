#pragma once

// The whole run of natjoin, as the program's main makes it, for a caller
// that shows more of it than the output (the page's module).

#include <cstddef>
#include <string>
#include <vector>

#include "reader.h"
#include "tabla.h"

// Is shown what a run read, before the run joins it.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The query `nevek` of `in`, and the tables with the offsets of their
  // headers; `tables` is null where they could not be read, and the run
  // then ends with its message.
  virtual void read(const Input& in, const std::vector<std::string>& nevek,
                    const std::vector<tabla>* tables,
                    const std::vector<std::size_t>& header_starts) = 0;
};

// Runs natjoin on the command line `argv` and returns 0 once the output is
// written; any failure ends the process with its message and status, as
// the program does. Shows `observer`, if given, the relations read.
int run_natjoin(int argc, char** argv, RunObserver* observer);
