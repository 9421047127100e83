/*
 * Looks over a decoded input, its query and its parsed relations for slips, and words each as a
 * warning at a line and column. A Finder gathers the slips by byte offset: first from the query,
 * then from each relation's header and, if asked, its rows, and last from the planned joins. Only
 * when all are gathered are the offsets sorted and turned into places. For a column that a join
 * writes twice, the merge of the two column lists is walked again to find the relation whose
 * header is the cause.
 */
#include "warnings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "os.h"
#include "writer.h"

namespace {

// A slip found at a byte of the text, placed once all are found.
struct Found {
  std::size_t offset;
  std::string what;
};

// What a column's values should look like, from its header text.
struct ColumnType {
  std::string name;
  std::string type;                   // as a header shows it: int, char(5)
  bool whole_number = false;          // int
  std::optional<std::size_t> length;  // the n of char(n)
};

// Works on what column_definition returns, which puts a blank between name and type: "ageint"
// becomes "age int", and "namechar(5)" becomes "name char(5)".
ColumnType column_type(std::string_view header_text) {
  const std::string definition = column_definition(header_text);
  const std::size_t blank = definition.find(' ');
  ColumnType column;
  column.name = definition.substr(0, blank);
  // Without a blank no type was recognised: the whole text is the name, and the column's values
  // are not checked against anything.
  if (blank == std::string::npos) return column;
  column.type = definition.substr(blank + 1);
  column.whole_number = column.type == "int";
  const std::size_t open = column.type.find('(');
  // At least one character must stand between the brackets. For char(5), open is 4 and the size 7,
  // so 6 < 7 holds and the digits are the 7 - 4 - 2 = 1 character after the bracket.
  if (open != std::string::npos && column.type.back() == ')' && open + 2 < column.type.size()) {
    const std::string digits = column.type.substr(open + 1, column.type.size() - open - 2);
    // At most nine digits, so that std::stoul cannot overflow and throw; a longer number leaves
    // the length unset and unchecked.
    if (digits.size() < 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      column.length = std::stoul(digits);
  }
  return column;
}

bool is_whole_number(std::string_view value) {
  // One sign is allowed, and the test below for an empty rest then refuses a sign on its own.
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) value.remove_prefix(1);
  return !value.empty() &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters, not bytes: a UTF-8 sequence counts once.
std::size_t characters(std::string_view value) {
  return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
    // The bytes that continue a UTF-8 sequence have the form 10xxxxxx; the rest each start a
    // character, so a two-byte letter counts as 1.
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Collects slips up to a cap and places them at the end. It keeps only a view of the text, which
// must outlive it.
class Finder {
 public:
  Finder(std::string_view text, std::size_t most) : text_(text), most_(most) {}

  bool full() const { return found_.size() >= most_; }
  // `at` must point into the very text the Finder was made with, since the offset is the distance
  // from its start. The cells handed to value() are therefore views and not copies.
  void add(const char* at, std::string what) { add(at - text_.data(), std::move(what)); }
  void add(std::size_t offset, std::string what) {
    if (!full()) found_.push_back({offset, std::move(what)});
  }

  // A query whose ')' is missing from its line takes the lines after it
  // as names, up to the first ')', which is then most often a header's.
  void query(const std::vector<std::string>& nevek) {
    const auto opened = std::find_if(nevek.begin(), nevek.end(), [](const std::string& name) {
      return name.find('(') != std::string::npos;
    });
    // Names read from a query that was closed in time hold no bracket, so there is nothing to
    // tell.
    if (opened == nevek.end()) return;
    // The query may stand behind blank lines; its own line is the one with the first byte that is
    // not white space.
    const std::size_t start = text_.find_first_not_of(" \t\n\v\f\r");
    std::size_t line_end = text_.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text_.size();
    // With a CRLF line end the warning belongs before the carriage return, right behind the last
    // visible character.
    if (line_end > start && text_[line_end - 1] == '\r') --line_end;
    add(line_end,
        "The query's ')' is missing here, so the lines after it are read as relation "
        "names up to the next ')': \"" +
            *opened + "\" is taken for a name.");
  }

  // Relation `number` (from 1) of the query, named `query_name` there,
  // whose header starts at `start`: its name and its columns, then its data
  // rows.
  void table(const tabla& table, std::size_t start, const std::string& query_name,
             std::size_t number, bool with_rows) {
    const std::string name = relation_name(text_, start);
    if (name != query_name)
      add(start, "The query names " + query_name + " as relation " + std::to_string(number) +
                     ", but this relation is " + name +
                     ": relations are joined in the file's order, whatever the query calls them.");
    std::vector<ColumnType> columns;
    for (std::size_t c = 0; c < table.oszlopok; ++c) {
      ColumnType column = column_type(table.header(c));
      // Only names are compared, so a name that comes once as int and once as char(5) is told too.
      if (std::any_of(columns.begin(), columns.end(),
                      [&](const ColumnType& before) { return before.name == column.name; }))
        add(start, name + "'s header names the column " + column.name +
                       " twice: a join matches each of them on its own.");
      // A repeated column is kept as well: rows() matches values to columns by position, and a gap
      // would shift every later one.
      columns.push_back(std::move(column));
    }
    if (with_rows) rows(table, columns, name);
  }

  // The slips found, in the order of their places, each with its place.
  std::vector<Warning> placed() {
    // place_of counts on from the place before, so the offsets must ascend. The sort is stable so
    // that slips at the same byte keep the order in which they were found.
    std::stable_sort(found_.begin(), found_.end(),
                     [](const Found& a, const Found& b) { return a.offset < b.offset; });
    std::vector<Warning> warnings;
    Place place;
    std::size_t at = 0;
    for (Found& found : found_) {
      // Counting resumes at the last slip rather than at the start, so the text is passed over
      // once however many slips there are.
      place = place_of(text_, found.offset, at, place);
      at = found.offset;
      warnings.push_back({place, std::move(found.what)});
    }
    return warnings;
  }

 private:
  // Rows that share a line, rows with too few or too many values, values
  // that do not fit their column.
  void rows(const tabla& table, const std::vector<ColumnType>& columns, const std::string& name) {
    const char* at = table.adat.data();
    const char* const end = at + table.adat.size();
    std::size_t words_on_line = 0;
    // Once the cap is reached nothing more would be kept, so the rest of the rows is not read.
    while (at < end && !full()) {
      if (*at == '\n') words_on_line = 0;
      if (is_white_space(static_cast<unsigned char>(*at))) {
        ++at;
        continue;
      }
      // Tested for exactly 2, so a line broken into five pieces is told once, at its second piece.
      if (++words_on_line == 2)
        add(at,
            "White space splits this line into more than one row: a row's values hold no "
            "white space, so this starts a row of its own.");
      // row() starts on a byte that is not white space and returns the white space behind the row,
      // or `end`, so the loop always moves on.
      at = row(at, end, columns, name);
    }
  }

  // One row, from its first byte; returns the byte behind it.
  const char* row(const char* first, const char* end, const std::vector<ColumnType>& columns,
                  const std::string& name) {
    std::size_t values = 0;
    const char* cell = first;
    for (const char* p = first;; ++p) {
      // The end is tested first, because *p must not be read there.
      const bool row_ends = p == end || is_white_space(static_cast<unsigned char>(*p));
      if (row_ends || *p == ',') {
        // Values beyond the last column have no type to fit; they are only counted. With two
        // columns, "7,,x" has its 7 and its empty value checked, and the count of 3 is told below.
        if (values < columns.size())
          value({cell, static_cast<std::size_t>(p - cell)}, columns[values]);
        ++values;
        cell = p + 1;
      }
      if (row_ends) {
        if (values != columns.size())
          add(first, "This row has " + plural(values, "value", "values") + ", but " + name +
                         " has " + plural(columns.size(), "column", "columns") +
                         (values < columns.size() ? ": the missing ones are taken as empty."
                                                  : ": the values beyond them are dropped."));
        return p;
      }
    }
  }

  void value(std::string_view text, const ColumnType& column) {
    // An empty value fits any type, so it is passed over here.
    if (text.empty()) return;
    if (column.whole_number && !is_whole_number(text)) {
      add(text.data(), std::string(text) + " is not a whole number, but the column " + column.name +
                           " is an int.");
    } else if (column.length && characters(text) > *column.length) {
      add(text.data(),
          std::string(text) + " is " + plural(characters(text), "character", "characters") +
              " long, longer than the column " + column.name + "'s " + column.type + ".");
    }
  }

  std::string_view text_;
  std::size_t most_;
  std::vector<Found> found_;
};

}  // namespace

std::string relation_name(std::string_view text, std::size_t start) {
  std::string name;
  for (std::size_t at = start; at < text.size() && text[at] != '('; ++at)
    if (!is_white_space(static_cast<unsigned char>(text[at]))) name += text[at];
  return name;
}

namespace {

// The column list on the left of join `j`: the first table's own for join 0, and otherwise the
// header of the join before it. The views point into `tables` or `plan`, which must outlive them.
std::vector<std::string_view> header_of(const std::vector<const tabla*>& tables,
                                        const std::vector<PlannedJoin>& plan, std::size_t j) {
  if (j == 0) return tables[0]->header_texts();
  return {plan[j - 1].header.begin(), plan[j - 1].header.end()};
}

// Whether `header` lists `before` ahead of `after`.
bool lists(const std::vector<std::string_view>& header, std::string_view before,
           std::string_view after) {
  const auto first = std::find(header.begin(), header.end(), before);
  return first != header.end() && std::find(first + 1, header.end(), after) != header.end();
}

}  // namespace

// Rules out a repeated column first, for then order is not the cause; after that it follows the
// merge until one copy is passed while the other still lies ahead.
OutOfOrder out_of_order(const std::vector<const tabla*>& tables,
                        const std::vector<PlannedJoin>& plan, std::size_t j, std::size_t pair) {
  const std::vector<std::string_view> first = header_of(tables, plan, j);
  const std::vector<std::string_view> second = tables[j + 1]->header_texts();
  const std::size_t mine = plan[j].first_columns[pair];
  const std::size_t theirs = plan[j].second_columns[pair];
  const std::string_view text = second[theirs];
  // A header that names the column twice.
  if (std::count(second.begin(), second.end(), text) > 1) return {j + 1, true, "", ""};
  if (std::count(first.begin(), first.end(), text) > 1) {
    // The left list may come from several tables joined before, so the headers themselves are
    // searched, from the latest back to the first.
    for (std::size_t t = j + 1; t-- > 0;) {
      const std::vector<std::string_view> own = tables[t]->header_texts();
      if (std::count(own.begin(), own.end(), text) > 1) return {t, true, "", ""};
    }
    // No single header names it twice, so the repetition came about in the joins before; the
    // right-hand table stands in as the place to point to.
    return {j + 1, true, "", ""};
  }
  // The merge, walked again to see which column took it past one of the
  // two copies: a column ahead of the other copy in its own list whose text
  // sorts after it.
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < first.size() && b < second.size()) {
    const int order = first[a].compare(second[b]);
    // The right copy is about to be passed because first[a] sorts after it. With "nevchar(5)",
    // "idint" on the left and "idint" on the right, the first comparison already gives order > 0
    // at `theirs`, so "nevchar(5)" before "idint" is the cause.
    if (order > 0 && b == theirs) {
      for (std::size_t t = j + 1; t-- > 0;)
        if (lists(tables[t]->header_texts(), first[a], text))
          return {t, false, std::string(first[a]), std::string(text)};
      // No single table lists the two in this order; it arose only in the joined header, so the
      // right-hand table is given.
      return {j + 1, false, std::string(first[a]), std::string(text)};
    }
    // The mirror case: the left copy is about to be passed because second[b] sorts after it. The
    // right list is a single table's header, so no search is needed.
    if (order < 0 && a == mine) return {j + 1, false, std::string(second[b]), std::string(text)};
    // Equal texts move both sides on, as a matched pair does in the merge.
    if (order <= 0) ++a;
    if (order >= 0) ++b;
  }
  // Neither copy was passed ahead of the other; the empty `before` makes written_twice choose its
  // general wording.
  return {j + 1, false, "", ""};
}

std::string written_twice(const std::vector<const tabla*>& tables,
                          const std::vector<PlannedJoin>& plan, std::size_t j, std::size_t pair,
                          const std::vector<std::string>& names) {
  const PlannedJoin& join = plan[j];
  const std::string column = column_definition(tables[j + 1]->header(join.second_columns[pair]));
  const OutOfOrder cause = out_of_order(tables, plan, j, pair);
  const std::string& name = names[cause.table];
  // An empty `before` means no pair of columns was found to blame, so it must be tested before the
  // wording that quotes the pair.
  const std::string why = cause.twice ? name + "'s header names " + column + " twice"
                          : cause.before.empty()
                              ? "the column lists are not in ascending order of name and type"
                              : name + "'s header lists " + column_definition(cause.before) +
                                    " before " + column_definition(cause.after) +
                                    ", which is not ascending order of name and type";
  return "The result has the column " + column + " twice: " + why +
         ", so the merge of the two column lists never meets the two copies of " + column +
         " (from " + (j == 0 ? names[0] : "the result so far") + " and from " + names[j + 1] +
         ") and writes each.";
}

std::vector<Warning> find_warnings(std::string_view text, const std::vector<std::string>& nevek,
                                   const std::vector<tabla>& tables,
                                   const std::vector<std::size_t>& header_starts, std::size_t most,
                                   bool with_rows) {
  Finder finder(text, most);
  finder.query(nevek);
  // Stops at the shortest of the three lists, so a table without a header start or a query name is
  // left out rather than indexed past the end.
  for (std::size_t t = 0; t < tables.size() && t < header_starts.size() && t < nevek.size(); ++t) {
    finder.table(tables[t], header_starts[t], nevek[t], t + 1, with_rows);
  }
  // The joins need the name and header place of every table, hence the stricter test; with no
  // tables read, only the query is looked at.
  if (!tables.empty() && header_starts.size() >= tables.size()) {
    std::vector<const tabla*> chain;
    std::vector<std::string> names;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      chain.push_back(&tables[t]);
      names.push_back(relation_name(text, header_starts[t]));
    }
    const std::vector<PlannedJoin> plan = plan_chain(chain);
    // A slip is placed at the header that causes it, which may belong to a relation well before
    // the join where the column is doubled.
    for (std::size_t j = 0; j < plan.size(); ++j)
      for (const std::size_t pair : plan[j].unmet)
        finder.add(header_starts[out_of_order(chain, plan, j, pair).table],
                   written_twice(chain, plan, j, pair, names));
  }
  return finder.placed();
}

// Any value other than exactly "1" or "0", the empty one included, counts as unset and leaves the
// choice to the terminal test.
bool warnings_wanted() {
  const char* set = std::getenv("NATJOIN_WARNINGS");
  if (set != nullptr && std::string_view(set) == "1") return true;
  if (set != nullptr && std::string_view(set) == "0") return false;
  return os::error_is_terminal();
}

std::string warning_lines(const std::string& path, std::string_view text,
                          const std::vector<std::string>& nevek, const std::vector<tabla>& tables,
                          const std::vector<std::size_t>& header_starts, std::size_t most) {
  std::string lines;
  // 4 MiB, or 4,194,304 bytes of decoded text; an input of exactly that size still has its rows
  // looked over.
  constexpr std::size_t kRowsLookedOver = std::size_t{4} << 20;
  for (const Warning& warning :
       find_warnings(text, nevek, tables, header_starts, most, text.size() <= kRowsLookedOver))
    lines += "natjoin: " + path + ":" + std::to_string(warning.place.line) + ":" +
             std::to_string(warning.place.column) + ": warning: " + warning.what +
             std::string(os::line_end);
  return lines;
}
