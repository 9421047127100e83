/*
 * Appends a row as one line, never blank: empty runs become ','.
 */
#include "spill_sinks.h"

void append_line(std::string& lines, const std::string_view* runs, std::size_t count) {
  const std::size_t start = lines.size();
  append_runs(lines, runs, count);
  if (lines.size() == start) lines += ',';
  lines += '\n';
}
