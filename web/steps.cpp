// What the page shows besides the output: every relation of the input, each
// join of the chain with the relation after it, what each row is made of,
// the rows without a partner, and the input's slips.
// natjoin_run runs the program itself and is shown the tables it read; the
// join's own plan gives the common columns and the headers, and the
// program's own join makes every row.

#include <emscripten.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain_rows.h"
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

// The first rows of a table, split into cells as the join splits them.
std::string first_rows(const tabla& table) {
  const TableCells rows(table, kShownRows);
  std::vector<std::vector<std::string>> kept;
  for (std::size_t r = 0; r < rows.rows(); ++r) {
    kept.emplace_back();
    for (std::size_t c = 0; c < table.oszlopok; ++c)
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
    const std::string name = t < read.header_starts.size()
                                 ? relation_name(read.in.bytes(), read.header_starts[t])
                                 : nevek[t];
    relations +=
        std::string(t > 0 ? "," : "") + "{\"name\":" + json(name) + ",\"query\":" + json(nevek[t]) +
        ",\"columns\":" + json_list(table.header_texts(), json_column) +
        ",\"rows\":" + first_rows(table) + ",\"count\":" + std::to_string(table.data_rows()) + "}";
  }

  std::vector<const tabla*> chain;
  std::vector<std::string> names;
  for (std::size_t t = 0; t < tables->size(); ++t) {
    chain.push_back(&(*tables)[t]);
    names.push_back(t < read.header_starts.size()
                        ? relation_name(read.in.bytes(), read.header_starts[t])
                        : nevek[t]);
  }
  const std::vector<PlannedJoin> plan = plan_chain(chain);
  std::string joins;
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const PlannedJoin& join = plan[j];
    const std::vector<std::string_view> header(join.header.begin(), join.header.end());
    // Where each column comes from, as [1 or 2, column]; and the common
    // pairs the merge never meets, with why.
    const std::string sources = json_list(join.sources, [](const Origin& source) {
      return "[" + std::string(source.table == 1 ? "2," : "1,") + std::to_string(source.column) +
             "]";
    });
    const std::string unmet = json_list(join.unmet, [&](std::size_t pair) {
      const OutOfOrder cause = out_of_order(chain, plan, j, pair);
      return "{\"first\":" + std::to_string(join.first_columns[pair]) +
             ",\"second\":" + std::to_string(join.second_columns[pair]) +
             ",\"table\":" + std::to_string(cause.table) +
             ",\"what\":" + json(written_twice(chain, plan, j, pair, names)) + "}";
    });
    joins += std::string(j > 0 ? "," : "") + "{\"first\":" + json_numbers(join.first_columns) +
             ",\"second\":" + json_numbers(join.second_columns) +
             ",\"columns\":" + json_list(header, json_column) + ",\"sources\":" + sources +
             ",\"unmet\":" + unmet + "}";
  }
  return "{\"relations\":[" + relations + "],\"joins\":[" + joins + "],\"warnings\":" + warnings +
         ",\"layout\":" + layout + "}";
}

// The relations on the way to the result, one for each join but the last.
std::string json_steps(const ChainSteps& seen) {
  return json_list(seen.relations, [](const ChainSteps::Relation& relation) {
    return "{\"rows\":" + json_rows(relation.rows) +
           ",\"count\":" + std::to_string(relation.count) + "}";
  });
}

// Rows of the result whose lineage the page is given: as many as it shows.
constexpr std::size_t kResultRows = 1000;
// Rows of every relation on the way kept by their numbers for an input the
// editor takes, so that the rows without a partner are found among all of
// them; at most so many of those are told, and a step's pairs are drawn as
// a grid up to so many rows a side.
constexpr std::size_t kEveryRow = 20000;
constexpr std::size_t kToldAlone = 50;
constexpr std::size_t kGridRows = 20;

// A table's data rows as the page names them: from 1, in file order.
struct Numbered {
  // Splits every row of `table` where `every` says so and it has rows.
  Numbered(const tabla& table, bool every)
      : table(&table), every(every && table.data_rows() > 0), cells(table, this->every ? SIZE_MAX : 0) {}

  const tabla* table;
  bool every;        // whether `cells` holds every row
  TableCells cells;  // row r at r - 1

  Cell cell(std::size_t row, std::size_t column) const { return cells.cell(row - 1, column); }
  std::size_t rows() const { return table->data_rows(); }
  // The first byte of row `row`, where `cells` holds it.
  const char* start(std::size_t row) const { return table->adat.data() + cells.number(row - 1); }
};

// The join's numbers of rows of `table` (offsets in its text) as the
// page's: where the rows are not all numbered, found in one pass that stops
// at the last one asked for.
std::vector<std::size_t> ordinals(const Numbered& rows, const std::vector<RowNumber>& numbers) {
  const tabla& table = *rows.table;
  std::vector<std::size_t> out(numbers.size());
  if (rows.every) {
    for (std::size_t i = 0; i < numbers.size(); ++i) out[i] = rows.cells.place(numbers[i]) + 1;
    return out;
  }
  const char* const base = table.adat.data();
  std::vector<RowNumber> wanted(numbers);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::size_t> found(wanted.size(), 0);
  const char* at = base;
  const char* const end = base + table.adat.size();
  std::size_t ordinal = 0;
  for (std::size_t w = 0; w < wanted.size();) {
    while (at < end && kWhiteSpace[static_cast<unsigned char>(*at)]) ++at;
    if (at == end) break;
    ++ordinal;
    while (w < wanted.size() && base + wanted[w] < at) ++w;
    if (w < wanted.size() && base + wanted[w] == at) found[w++] = ordinal;
    at = word_end(at, end);
  }
  for (std::size_t i = 0; i < numbers.size(); ++i)
    out[i] = found[std::lower_bound(wanted.begin(), wanted.end(), numbers[i]) - wanted.begin()];
  return out;
}

// How two values that differ are alike: equal as whole numbers, or when
// case is ignored; none where they are not.
const char* alike(std::string_view a, std::string_view b) {
  const auto number = [](std::string_view v) -> std::optional<std::string> {
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    return std::string(negative && v != "0" ? "-" : "") + std::string(v);
  };
  const auto na = number(a);
  const auto nb = number(b);
  if (na && nb && *na == *nb) return "as numbers";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                         [&](char x, char y) { return lower(x) == lower(y); }))
    return "when case is ignored";
  return nullptr;
}

std::string column_name(std::string_view header_text) {
  const std::string definition = column_definition(header_text);
  return definition.substr(0, definition.find(' '));
}

// What the page is told of each join's rows, from the numbers the join
// kept: what the first rows of each relation on the way and of the result
// are made of (their rows in each table, from 1), the line of each such
// row in the input, and, for an input the editor takes, the rows of each
// join that found no partner with why, and its pairs as a grid.
std::string json_lineage(const ChainSteps& seen, const std::vector<tabla>& tables,
                         const std::vector<std::string>& names, std::string_view text, bool every) {
  std::vector<const tabla*> chain;
  for (const tabla& table : tables) chain.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(chain);
  std::vector<Numbered> rows;
  for (const tabla& table : tables) rows.emplace_back(table, every);

  // Each relation's rows as lists of the page's row numbers, table by table.
  using Made = std::vector<std::vector<std::size_t>>;
  std::vector<Made> made;
  for (std::size_t j = 0; j < seen.made.size(); ++j) {
    const std::size_t width = j + 2;
    const std::vector<RowNumber>& numbers = seen.made[j].numbers;
    Made& relation = made.emplace_back(numbers.size() / width);
    for (std::size_t t = 0; t < width; ++t) {
      std::vector<RowNumber> column;
      for (std::size_t r = 0; r < relation.size(); ++r) column.push_back(numbers[r * width + t]);
      const std::vector<std::size_t> page = ordinals(rows[t], column);
      for (std::size_t r = 0; r < relation.size(); ++r) relation[r].push_back(page[r]);
    }
  }
  // Every row of every table at hand, by its number, as the rows without a
  // partner need.
  const bool at_hand = every && std::all_of(rows.begin(), rows.end(), [](const Numbered& r) {
                         return r.every || r.rows() == 0;
                       });
  const auto complete = [&](std::size_t j) {
    return at_hand && seen.made[j].count <= made[j].size();
  };

  // Where each column of the relation before each join comes from.
  std::vector<std::vector<Origin>> origins(1);
  for (std::size_t c = 0; c < tables[0].oszlopok; ++c) origins[0].push_back({0, c});
  for (std::size_t j = 0; j < plan.size(); ++j) {
    std::vector<Origin> next;
    for (const Origin& source : plan[j].sources)
      next.push_back(source.table == 1 ? Origin{j + 1, source.column}
                                       : origins.back()[source.column]);
    origins.push_back(std::move(next));
  }

  std::string alone;
  std::string grids;
  std::vector<std::set<std::size_t>> lined(tables.size());
  for (std::size_t j = 0; j < plan.size(); ++j) {
    const PlannedJoin& join = plan[j];
    const bool whole = complete(j) && (j == 0 || complete(j - 1));
    alone += j > 0 ? "," : "";
    grids += j > 0 ? "," : "";
    if (!whole) {
      alone += "null";
      grids += "null";
      continue;
    }
    Made left;
    if (j == 0) {
      for (std::size_t r = 1; r <= rows[0].rows(); ++r) left.push_back({r});
    } else {
      left = made[j - 1];
    }
    const Numbered& right = rows[j + 1];
    std::set<std::vector<std::size_t>> kept_left;
    std::set<std::size_t> kept_right;
    std::set<std::pair<std::vector<std::size_t>, std::size_t>> kept;
    for (const std::vector<std::size_t>& row : made[j]) {
      std::vector<std::size_t> before(row.begin(), row.end() - 1);
      kept_right.insert(row.back());
      kept.insert({before, row.back()});
      kept_left.insert(std::move(before));
    }
    const std::vector<Origin>& so_far = origins[j];
    const auto left_value = [&](const std::vector<std::size_t>& row, std::size_t column) {
      const Origin origin = so_far[column];
      return rows[origin.table].cell(row[origin.table], origin.column).text();
    };
    const std::size_t pairs = join.first_columns.size();
    const std::string left_name = j == 0 ? names[0] : "the result so far";
    // Columns of the two sides that share a name but not a type.
    std::string other_type;
    const tabla& next = tables[j + 1];
    for (std::size_t c = 0; c < so_far.size(); ++c) {
      const std::string_view mine = tables[so_far[c].table].header(so_far[c].column);
      for (std::size_t k = 0; k < next.oszlopok; ++k)
        if (mine != next.header(k) && column_name(mine) == column_name(next.header(k)))
          other_type += " " + names[j + 1] + "'s " + column_definition(next.header(k)) +
                        " shares its name with " + column_definition(mine) +
                        " but not its type, so it is another column and is never compared.";
    }
    const auto key_text = [&](auto value_of) {
      std::string out;
      for (std::size_t p = 0; p < pairs; ++p)
        out += std::string(p > 0 ? ", " : "") + column_name(next.header(join.second_columns[p])) +
               " = " + std::string(value_of(p));
      return out;
    };
    const auto near_text = [&](auto mine, auto theirs, const std::string& who) -> std::string {
      const char* how = nullptr;
      for (std::size_t p = 0; p < pairs; ++p) {
        const std::string_view a = mine(p);
        const std::string_view b = theirs(p);
        if (a == b) continue;
        const char* same = alike(a, b);
        if (!same) return "";
        if (!how) how = same;
      }
      if (!how) return "";
      return " " + who + " has " + key_text(theirs) + ": equal " + how +
             ", but values are compared as text, byte for byte, so they differ.";
    };
    const auto row_json = [&](const std::vector<std::size_t>& row, std::string values,
                              const std::string& why) {
      for (std::size_t t = 0; t < row.size(); ++t) lined[t].insert(row[t]);
      return "{\"made\":" + json_numbers(row) + ",\"values\":" + values + ",\"why\":" + json(why) +
             "}";
    };
    std::string lefts;
    std::size_t left_count = 0;
    for (const std::vector<std::size_t>& row : left) {
      if (kept_left.count(row)) continue;
      if (left_count++ >= kToldAlone) continue;
      const auto mine = [&](std::size_t p) { return left_value(row, join.first_columns[p]); };
      std::string why = right.rows() == 0
                            ? names[j + 1] + " has no rows, so no row finds a partner."
                            : "No row of " + names[j + 1] + " has " + key_text(mine) + ".";
      for (std::size_t r = 1; r <= right.rows(); ++r) {
        const std::string near = near_text(
            mine, [&](std::size_t p) { return right.cell(r, join.second_columns[p]).text(); },
            "Row " + std::to_string(r) + " of " + names[j + 1]);
        if (near.empty()) continue;
        why += near;
        lined[j + 1].insert(r);
        break;
      }
      std::vector<std::string> values;
      for (std::size_t c = 0; c < so_far.size(); ++c) values.emplace_back(left_value(row, c));
      lefts += std::string(lefts.empty() ? "" : ",") +
               row_json(row, json_list(values, [](const std::string& v) { return json(v); }),
                        why + other_type);
    }
    std::string rights;
    std::size_t right_count = 0;
    for (std::size_t r = 1; r <= right.rows(); ++r) {
      if (kept_right.count(r)) continue;
      if (right_count++ >= kToldAlone) continue;
      const auto theirs = [&](std::size_t p) {
        return right.cell(r, join.second_columns[p]).text();
      };
      std::string why = "No row of " + left_name + " has " + key_text(theirs) + ".";
      for (const std::vector<std::size_t>& row : left) {
        const std::string near = near_text(
            theirs, [&](std::size_t p) { return left_value(row, join.first_columns[p]); },
            j == 0 ? "Row " + std::to_string(row[0]) + " of " + names[0] : "A row so far");
        if (near.empty()) continue;
        why += near;
        for (std::size_t t = 0; t < row.size(); ++t) lined[t].insert(row[t]);
        break;
      }
      std::vector<std::string> values;
      for (std::size_t c = 0; c < next.oszlopok; ++c) values.emplace_back(right.cell(r, c).text());
      lined[j + 1].insert(r);
      rights += std::string(rights.empty() ? "" : ",") + "{\"row\":" + std::to_string(r) +
                ",\"values\":" + json_list(values, [](const std::string& v) { return json(v); }) +
                ",\"why\":" + json(why + other_type) + "}";
    }
    alone += "{\"left\":{\"count\":" + std::to_string(left_count) + ",\"rows\":[" + lefts +
             "]},\"right\":{\"count\":" + std::to_string(right_count) + ",\"rows\":[" + rights +
             "]}}";
    if (left.size() <= kGridRows && right.rows() <= kGridRows) {
      std::string cells;
      for (std::size_t i = 0; i < left.size(); ++i)
        for (std::size_t r = 1; r <= right.rows(); ++r)
          if (kept.count({left[i], r}))
            cells += std::string(cells.empty() ? "" : ",") + "[" + std::to_string(i) + "," +
                     std::to_string(r - 1) + "]";
      grids += "{\"left\":" + json_list(left, json_numbers) + ",\"kept\":[" + cells + "]}";
    } else {
      grids += "null";
    }
  }

  // What the page shows of each relation's rows: the first of each
  // relation on the way, more of the result.
  std::string made_json;
  for (std::size_t j = 0; j < made.size(); ++j) {
    const std::size_t shown = j + 1 == made.size() ? kResultRows : kShownRows;
    const Made first(made[j].begin(), made[j].begin() + std::min(shown, made[j].size()));
    for (const std::vector<std::size_t>& row : first)
      for (std::size_t t = 0; t < row.size(); ++t) lined[t].insert(row[t]);
    made_json += std::string(j > 0 ? "," : "") +
                 "{\"count\":" + std::to_string(seen.made[j].count) +
                 ",\"rows\":" + json_list(first, json_numbers) + "}";
  }
  // The input's line of each row told of, for the editor.
  std::string lines = "null";
  if (every) {
    std::vector<std::size_t> feeds;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', at + 1))
      feeds.push_back(at);
    lines = "[";
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (std::size_t r = 1; r <= std::min(rows[t].rows(), kShownRows); ++r) lined[t].insert(r);
      std::string table_lines;
      for (const std::size_t r : lined[t]) {
        if (!rows[t].every || r == 0 || r > rows[t].cells.rows()) continue;
        const std::size_t offset = rows[t].start(r) - text.data();
        const std::size_t line =
            std::lower_bound(feeds.begin(), feeds.end(), offset) - feeds.begin() + 1;
        table_lines += std::string(table_lines.empty() ? "" : ",") + "\"" + std::to_string(r) +
                       "\":" + std::to_string(line);
      }
      lines += std::string(t > 0 ? "," : "") + "{" + table_lines + "}";
    }
    lines += "]";
  }
  return "{\"made\":[" + made_json + "],\"alone\":[" + alone + "],\"grids\":[" + grids +
         "],\"lines\":" + lines + "}";
}

// A sink that keeps nothing: a chain joined again only for its steps.
class NoRows : public RowSink {
 public:
  struct None : Block {
    void row(const Cell*) override {}
    void runs(const std::string_view*, std::size_t) override {}
  };
  void header(const std::vector<std::string_view>&) override {}
  std::unique_ptr<Block> block() override { return std::make_unique<None>(); }
  void add(std::unique_ptr<Block>) override {}
};

// Hands the page the description of what the run read, as
// Module.description, before the run joins it (a run that fails ends the
// module there); then, once it is joined, the relations on the way as
// Module.steps and what their rows and the result's are made of as
// Module.lineage.
class Describer : public RunObserver {
 public:
  void read(const ReadInput& read) override {
    tables_ = read.tables;
    text_ = read.in.bytes();
    for (std::size_t t = 0; tables_ && t < tables_->size(); ++t)
      names_.push_back(t < read.header_starts.size() ? relation_name(text_, read.header_starts[t])
                                                     : read.nevek[t]);
    const std::string description = describe(read);
    EM_ASM({ Module["description"] = UTF8ToString($0); }, description.c_str());
    every_ = text_.size() <= kWarnedBytes;
  }

  ChainSteps* steps() override {
    steps_.shown = kShownRows;
    steps_.numbered = every_ ? kEveryRow : kResultRows;
    return &steps_;
  }

  void joined() override {
    if (!tables_) return;
    std::size_t empty = 0;  // the first relation without rows
    while (empty < tables_->size() && (*tables_)[empty].data_rows() > 0) ++empty;
    if (!steps_.seen && tables_->size() > 1) {
      if (empty == tables_->size()) {
        // A join through files does not see its steps: the chain is joined
        // again, in memory, for them alone.
        NoRows none;
        join_chain(std::span<const tabla>(*tables_), none, nullptr, &steps_);
      } else {
        // A relation without rows stops the chain before it joins: the
        // joins before it are made again, and every relation from it on
        // is empty.
        steps_.relations.clear();
        steps_.made.clear();
        if (empty >= 2) {
          FirstRows first(plan_chain(heads(empty)).back().header.size());
          join_chain(std::span<const tabla>(*tables_).first(empty), first, nullptr, &steps_);
          steps_.relations.push_back({first.count, std::move(first.kept)});
        }
        steps_.relations.resize(tables_->size() - 2);
        steps_.made.resize(tables_->size() - 1);
        steps_.seen = true;
      }
    }
    const std::string steps = json_steps(steps_);
    EM_ASM({ Module["steps"] = UTF8ToString($0); }, steps.c_str());
    const std::string lineage = json_lineage(steps_, *tables_, names_, text_, every_);
    EM_ASM({ Module["lineage"] = UTF8ToString($0); }, lineage.c_str());
  }

 private:
  std::vector<const tabla*> heads(std::size_t count) const {
    std::vector<const tabla*> chain;
    for (std::size_t t = 0; t < count; ++t) chain.push_back(&(*tables_)[t]);
    return chain;
  }

  const std::vector<tabla>* tables_ = nullptr;
  std::string_view text_;
  std::vector<std::string> names_;
  bool every_ = false;
  ChainSteps steps_;
};

}  // namespace

// Runs natjoin INPUT OUTPUT as the program does and returns its status
// where it returns, and hands the page, as Module.description, what it read
// as JSON (none where the text or the query is refused):
//   {"relations": [{"name", "query", "columns": [{"name", "type"}], "rows",
//                   "count"}],
//    "joins": [{"first", "second", "columns", "sources", "unmet"}],
//    "warnings": [{"line", "column", "what"}],
//    "layout": {"query", "headers"}}
// (only "warnings" and "layout" where the tables cannot be read): each
// relation named by its header, "query" the name the query gives it; one
// join for each relation after the first: "first" and "second" are the
// positions of its common columns in the relation so far and in the next
// relation, pair by pair, "columns" those of the relation after it,
// "sources" where each of them comes from ([1, column] of the relation so
// far, [2, column] of the next), and "unmet" the common pairs whose copies
// the merge never meets: [{"first", "second", "table", "what"}].
// Once joined, Module.steps holds [{"rows", "count"}] for the relation
// after each join but the last (whose relation is the result): its first
// rows and the number of all; and Module.lineage
//   {"made": [{"count", "rows"}], "alone": [...], "grids": [...],
//    "lines": [{"row": line}] or null}
// for every join: what the first rows of its relation are made of (each
// a list of row numbers from 1, one for each table joined so far), the
// rows of each side that found no partner with why ({"left": {"count",
// "rows": [{"made", "values", "why"}]}, "right": {"count", "rows": [{"row",
// "values", "why"}]}}) and its pairs ({"left", "kept": [[left, right]]}),
// null where not looked for; and the input's line of each row told of.
extern "C" int natjoin_run(const char* input, const char* output) {
  char program[] = "natjoin";
  std::string input_path = input;
  std::string output_path = output;
  char* argv[] = {program, input_path.data(), output_path.data(), nullptr};
  Describer describer;
  return run_natjoin(3, argv, &describer);
}
