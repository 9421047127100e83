/*
 * Lists and rebuilds a table's header, whose cells point into one buffer of comma-ended texts.
 */
#include "tabla.h"

std::vector<std::string_view> tabla::header_texts() const {
  std::vector<std::string_view> texts;
  for (std::size_t column = 0; column < oszlopok; ++column) texts.push_back(header(column));
  return texts;
}

void tabla::set_header(const std::vector<std::string_view>& header_texts) {
  header_bytes.clear();
  for (std::string_view text : header_texts) {
    header_bytes.insert(header_bytes.end(), text.begin(), text.end());
    header_bytes.push_back(',');
  }
  header_cells.clear();
  // Cells are made only after the last insert, since a growing vector would move the bytes they
  // point to.
  const char* next = header_bytes.data();
  for (std::string_view text : header_texts) {
    header_cells.emplace_back(next);
    next += text.size() + 1;
  }
  oszlopok = header_texts.size();
  if (sorok == 0) sorok = 1;
}
