#pragma once

// Relations as a test writes them, and as the reader would leave them.

#include <deque>
#include <string>
#include <vector>

#include "chain_legs.h"
#include "join.h"
#include "reader.h"
#include "tabla.h"
#include "text_sink.h"
#include "writer.h"

// Header texts (name and type glued together) and rows of comma-separated
// values.
struct Relation {
  std::vector<std::string> header;
  std::vector<std::string> rows;
};

// The relation as the reader leaves it: the header in cells, the rows as
// text, a line each, kept alive in `texts`.
inline tabla text_table(const Relation& relation, std::deque<std::string>& texts) {
  std::string& text = texts.emplace_back("\n");
  for (const std::string& row : relation.rows) text += row + "\n";
  tabla table;
  table.set_header({relation.header.begin(), relation.header.end()});
  table.set_rows(text, count_rows(text));
  return table;
}

inline std::vector<tabla> text_tables(const std::vector<Relation>& relations,
                                      std::deque<std::string>& texts) {
  std::vector<tabla> tables;
  for (const Relation& relation : relations) tables.push_back(text_table(relation, texts));
  return tables;
}

// What the output holds behind the input's copy when `relations` are joined
// in one pass, lines ending in `line_end`.
inline std::string joined_text(const std::vector<Relation>& relations, const char* line_end) {
  std::deque<std::string> texts;
  Text out;
  ResultWriter writer(out, line_end);
  join_chain(text_tables(relations, texts), writer);
  return out.text;
}

// What the output holds behind the input's copy when `relations` are joined
// in `legs` (none: every join through files) on `budget`, their temporary
// files in `folder`, the first `cached` bytes of them left in the system's
// cache, lines ending in `line_end`.
inline std::string joined_in_legs(const std::vector<Relation>& relations, std::vector<JoinLeg> legs,
                                  std::size_t budget, const std::string& folder, std::size_t cached,
                                  const char* line_end) {
  if (legs.empty()) legs.assign(relations.size() - 1, {1, true});
  std::deque<std::string> texts;
  Text out;
  ResultWriter writer(out, line_end);
  join_in_legs(text_tables(relations, texts), writer, legs,
               {budget, 0, [&] { return folder; }, cached}, nullptr);
  return out.text;
}
