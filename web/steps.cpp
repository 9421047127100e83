// What the page shows besides the output: every relation of the input, each
// join of the chain with the relation after it, and the input's slips.
// natjoin_run runs the program itself and is shown the tables it read; the
// join's own plan gives the common columns and the headers, and the
// program's own join makes every row.

#include <emscripten.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver.h"
#include "join.h"
#include "reader.h"
#include "text_form.h"
#include "warnings.h"
#include "writer.h"

namespace {

// Rows of a relation that the page shows; the rest are only counted.
constexpr std::size_t kShownRows = 100;
// Inputs the editor takes are looked over for slips; larger ones are not,
// and at most so many slips are told.
constexpr std::size_t kWarnedBytes = std::size_t{4} << 20;
constexpr std::size_t kMostWarnings = 200;

std::string json(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      const char* digits = "0123456789abcdef";
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += c;
    }
  }
  return out + '"';
}

template <class List, class Item>
std::string json_list(const List& list, Item item) {
  std::string out = "[";
  for (const auto& element : list) out += (out.size() > 1 ? "," : "") + item(element);
  return out + "]";
}

// A column as the result's header writes it, split at the blank between
// its name and its type.
std::string json_column(std::string_view header_text) {
  const std::string definition = column_definition(header_text);
  const std::size_t blank = definition.find(' ');
  const std::string name = definition.substr(0, blank);
  const std::string type = blank == std::string::npos ? "" : definition.substr(blank + 1);
  return "{\"name\":" + json(name) + ",\"type\":" + json(type) + "}";
}

std::string json_rows(const std::vector<std::vector<std::string>>& rows) {
  return json_list(rows, [](const std::vector<std::string>& row) {
    return json_list(row, [](const std::string& value) { return json(value); });
  });
}

std::string json_numbers(const std::vector<std::size_t>& numbers) {
  return json_list(numbers, [](std::size_t n) { return std::to_string(n); });
}

// Keeps the first rows of a join's result as text and counts them all.
class FirstRows : public RowSink {
 public:
  explicit FirstRows(std::size_t columns) : columns_(columns) {}

  class Rows : public Block {
   public:
    explicit Rows(std::size_t columns) : columns_(columns) {}
    void row(const Cell* cells) override {
      if (kept.size() < kShownRows) {
        kept.emplace_back();
        for (std::size_t c = 0; c < columns_; ++c) kept.back().emplace_back(cells[c].text());
      }
      ++count;
    }
    std::size_t columns_;
    std::vector<std::vector<std::string>> kept;
    std::size_t count = 0;
  };

  void header(const std::vector<std::string_view>&) override {}
  std::unique_ptr<Block> block() override { return std::make_unique<Rows>(columns_); }
  void add(std::unique_ptr<Block> block) override {
    Rows& rows = static_cast<Rows&>(*block);
    for (auto& row : rows.kept)
      if (kept.size() < kShownRows) kept.push_back(std::move(row));
    count += rows.count;
  }

  std::size_t columns_;
  std::vector<std::vector<std::string>> kept;
  std::size_t count = 0;
};

// The first rows of a table read with its rows left as text, split into
// cells as the join splits them.
std::string first_rows(const tabla& table) {
  std::string_view text = table.unsplit;
  std::size_t end = 0;
  for (std::size_t row = 0; row < kShownRows && end < text.size(); ++row) {
    while (end < text.size() && is_white_space(static_cast<unsigned char>(text[end]))) ++end;
    while (end < text.size() && !is_white_space(static_cast<unsigned char>(text[end]))) ++end;
  }
  tabla rows;
  rows.oszlopok = table.oszlopok;
  rows.adat.resize(table.oszlopok);  // row 0, the header's place, stays empty
  rows.sorok = 1;
  append_rows(rows, text.substr(0, end));
  std::vector<std::vector<std::string>> kept;
  for (std::size_t r = 1; r < rows.sorok; ++r) {
    kept.emplace_back();
    for (std::size_t c = 0; c < rows.oszlopok; ++c)
      kept.back().emplace_back(rows.cell(r, c).text());
  }
  return json_rows(kept);
}

std::string json_warnings(std::string_view text, const std::vector<std::string>& nevek,
                          const std::vector<tabla>& tables,
                          const std::vector<std::size_t>& header_starts) {
  if (text.size() > kWarnedBytes) return "[]";
  return json_list(find_warnings(text, nevek, tables, header_starts, kMostWarnings),
                   [](const Warning& warning) {
                     return "{\"line\":" + std::to_string(warning.place.line) +
                            ",\"column\":" + std::to_string(warning.place.column) +
                            ",\"what\":" + json(warning.what) + "}";
                   });
}

// Where the query and each header lie, as lines from 1, for the editor to
// tell them from the rows: {"query": [first, last], "headers": [[first,
// last], ...]}; null for a text too large for the editor.
std::string json_layout(const ReadInput& read) {
  const std::string_view text = read.in.bytes();
  if (text.size() > kWarnedBytes) return "null";
  std::size_t at = 0;
  std::size_t line = 1;
  const auto line_of = [&](std::size_t offset) {
    offset = std::min(offset, text.size());
    line += static_cast<std::size_t>(std::count(text.begin() + at, text.begin() + offset, '\n'));
    at = offset;
    return std::to_string(line);
  };
  const auto span = [&](std::size_t first, std::size_t end) {
    const std::string from = line_of(first);
    return "[" + from + "," + line_of(end > first ? end - 1 : first) + "]";
  };
  std::size_t query_start = 0;
  while (query_start < text.size() && is_white_space(static_cast<unsigned char>(text[query_start])))
    ++query_start;
  std::string layout = "{\"query\":" + span(query_start, read.query_end) + ",\"headers\":[";
  for (std::size_t h = 0; h < read.header_starts.size(); ++h) {
    // A header ends at the ')' that balances its first '('.
    const std::size_t start = read.header_starts[h];
    std::size_t end = text.find('(', start);
    for (std::size_t depth = 0; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && --depth == 0) break;
    }
    layout += (h > 0 ? "," : "") + span(start, std::min(end + 1, text.size()));
  }
  return layout + "]}";
}

// The relations and the joins as the page is given them, from what the
// run read.
std::string describe(const ReadInput& read) {
  const std::vector<std::string>& nevek = read.nevek;
  const std::vector<tabla>* tables = read.tables;
  const std::vector<tabla> none_read;
  const std::string warnings =
      json_warnings(read.in.bytes(), nevek, tables ? *tables : none_read, read.header_starts);
  const std::string layout = json_layout(read);
  if (!tables) return "{\"warnings\":" + warnings + ",\"layout\":" + layout + "}";

  std::string relations;
  for (std::size_t t = 0; t < tables->size(); ++t) {
    const tabla& table = (*tables)[t];
    relations += std::string(t > 0 ? "," : "") + "{\"name\":" + json(nevek[t]) +
                 ",\"columns\":" + json_list(table.header_texts(), json_column) +
                 ",\"rows\":" + first_rows(table) +
                 ",\"count\":" + std::to_string(table.data_rows()) + "}";
  }

  std::vector<const tabla*> chain;
  for (const tabla& table : *tables) chain.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(chain);
  std::string joins;
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const PlannedJoin& join = plan[j];
    const std::vector<std::string_view> header(join.header.begin(), join.header.end());
    joins += std::string(j > 0 ? "," : "") + "{\"first\":" + json_numbers(join.first_columns) +
             ",\"second\":" + json_numbers(join.second_columns) +
             ",\"columns\":" + json_list(header, json_column) + "}";
  }
  return "{\"relations\":[" + relations + "],\"joins\":[" + joins + "],\"warnings\":" + warnings +
         ",\"layout\":" + layout + "}";
}

// The relations on the way to the result, one for each join but the last:
// as the join saw them, or, where it went through files, each made again by
// joining the chain up to it.
std::string json_steps(const ChainSteps& seen, const std::vector<tabla>& tables) {
  std::vector<ChainSteps::Relation> relations = seen.relations;
  if (!seen.seen) {
    relations.clear();
    for (std::size_t j = 2; j < tables.size(); ++j) {
      const std::span<const tabla> chain = std::span<const tabla>(tables).first(j);
      std::vector<const tabla*> heads;
      for (const tabla& table : chain) heads.push_back(&table);
      FirstRows first(plan_chain(heads).back().header.size());
      join_chain(chain, first);
      relations.push_back({first.count, std::move(first.kept)});
    }
  }
  return json_list(relations, [](const ChainSteps::Relation& relation) {
    return "{\"rows\":" + json_rows(relation.rows) +
           ",\"count\":" + std::to_string(relation.count) + "}";
  });
}

// Hands the page the description of what the run read, as
// Module.description, before the run joins it (a run that fails ends the
// module there); then, once it is joined, the relations on the way as
// Module.steps.
class Describer : public RunObserver {
 public:
  void read(const ReadInput& read) override {
    tables_ = read.tables;
    const std::string description = describe(read);
    EM_ASM({ Module["description"] = UTF8ToString($0); }, description.c_str());
  }

  ChainSteps* steps() override {
    steps_.shown = kShownRows;
    return &steps_;
  }

  void joined() override {
    if (!tables_) return;
    const std::string steps = json_steps(steps_, *tables_);
    EM_ASM({ Module["steps"] = UTF8ToString($0); }, steps.c_str());
  }

 private:
  const std::vector<tabla>* tables_ = nullptr;
  ChainSteps steps_;
};

}  // namespace

// Runs natjoin INPUT OUTPUT as the program does and returns its status
// where it returns, and hands the page, as Module.description, what it read
// as JSON (none where the text or the query is refused):
//   {"relations": [{"name", "columns": [{"name", "type"}], "rows", "count"}],
//    "joins": [{"first", "second", "columns"}],
//    "warnings": [{"line", "column", "what"}],
//    "layout": {"query", "headers"}}
// (only "warnings" and "layout" where the tables cannot be read), with one
// join for each relation after the first: "first" and "second" are the
// positions of its common columns in the relation so far and in the next
// relation, pair by pair, and "columns" those of the relation after it.
// Once joined, Module.steps holds [{"rows", "count"}] for the relation
// after each join but the last (whose relation is the result): its first
// rows and the number of all.
extern "C" int natjoin_run(const char* input, const char* output) {
  char program[] = "natjoin";
  std::string input_path = input;
  std::string output_path = output;
  char* argv[] = {program, input_path.data(), output_path.data(), nullptr};
  Describer describer;
  return run_natjoin(3, argv, &describer);
}
