/*
 * Cuts text at line feeds, stepping back from the byte limit: "a\nbcd\n" with a limit of 4 gives
 * "a\n" and "bcd\n".
 */
#include "spill_files.h"

std::vector<std::string_view> cut_lines(std::string_view lines, std::size_t bytes) {
  std::vector<std::string_view> pieces;
  const char* const end = lines.data() + lines.size();
  for (const char* at = lines.data(); at < end;) {
    const char* cut = at + std::min(bytes, static_cast<std::size_t>(end - at));
    while (cut > at && cut[-1] != '\n') --cut;
    // A line longer than the limit stays whole, so the loop always advances.
    if (cut == at) cut = after_line(at, end);
    pieces.emplace_back(at, static_cast<std::size_t>(cut - at));
    at = cut;
  }
  return pieces;
}
