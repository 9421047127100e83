#pragma once

// Relations as a test writes them, and as the reader would leave them.

#include <deque>
#include <string>
#include <vector>

#include "reader.h"
#include "tabla.h"

// Header texts (name and type glued together) and rows of comma-separated
// values.
struct Relation {
  std::vector<std::string> header;
  std::vector<std::string> rows;
};

// The relations as the reader leaves them: headers in cells, rows as text,
// kept alive in `texts`.
inline std::vector<tabla> text_tables(const std::vector<Relation>& relations,
                                      std::deque<std::string>& texts) {
  std::vector<tabla> tables;
  for (const Relation& relation : relations) {
    std::string& text = texts.emplace_back("\n");
    for (const std::string& row : relation.rows) text += row + "\n";
    tabla& table = tables.emplace_back();
    table.set_header({relation.header.begin(), relation.header.end()});
    table.unsplit = text;
    table.unsplit_rows = count_rows(text);
  }
  return tables;
}
