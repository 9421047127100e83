/*
 * Turns rows into lines of text; a row given as cells is passed on as one run per cell.
 */
#include "leg_sinks.h"

void append_line(std::string& lines, const std::string_view* runs, std::size_t count) {
  const std::size_t start = lines.size();
  append_runs(lines, runs, count);
  if (lines.size() == start) lines += ',';
  lines += '\n';
}

void LinesBlock::row(const Cell* cells) {
  std::vector<std::string_view> texts;
  for (std::size_t c = 0; c < columns; ++c) texts.push_back(cells[c].text());
  runs(texts.data(), texts.size());
}
