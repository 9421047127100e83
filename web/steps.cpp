// How the page learns how each join of an input was made: natjoin_steps
// reads the input as the program does and describes, for each relation
// after the first, the columns it shares with the result so far (same name
// and type), the columns that share only a name, and the rows of the result
// after that join. The program's own join makes every figure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "join.h"
#include "os.h"
#include "reader.h"
#include "text_form.h"
#include "writer.h"

namespace {

// Counts the rows of a join's result and keeps none.
class RowCount : public RowSink {
 public:
  class Counted : public Block {
   public:
    void row(const Cell*) override { ++rows; }
    std::size_t rows = 0;
  };
  void header(const std::vector<std::string_view>&) override {}
  std::unique_ptr<Block> block() override { return std::make_unique<Counted>(); }
  void add(std::unique_ptr<Block> block) override {
    rows += static_cast<const Counted&>(*block).rows;
  }
  std::size_t rows = 0;
};

std::vector<std::string_view> header_texts(const tabla& table) {
  std::vector<std::string_view> texts;
  for (std::size_t column = 0; column < table.oszlopok; ++column)
    texts.push_back(table.header(column));
  return texts;
}

tabla header_only(const std::vector<std::string_view>& texts) {
  tabla table;
  table.set_header(texts);
  return table;
}

// A column as the result's header writes it, split at the blank between
// its name and its type.
std::pair<std::string, std::string> name_and_type(std::string_view header_text) {
  const std::string definition = column_definition(header_text);
  const std::size_t blank = definition.find(' ');
  if (blank == std::string::npos) return {definition, ""};
  return {definition.substr(0, blank), definition.substr(blank + 1)};
}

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

std::string json_column(std::string_view header_text) {
  const auto [name, type] = name_and_type(header_text);
  return "{\"name\":" + json(name) + ",\"type\":" + json(type) + "}";
}

// The steps as natjoin_steps gives them.
std::string describe_steps(const char* path) {
  const std::string none = "[]";
  BigVector<char> bytes;
  TextForm form;
  if (os::read_file(path, bytes) != os::ReadResult::kRead ||
      decode_text(bytes, form) != DecodeResult::kText)
    return none;
  reset_reader_state();
  Input in(std::move(bytes));
  const auto nevek = beolvas(in);
  if (!nevek) return none;
  const auto tables = read_tables(in, nevek->size(), nullptr, /*rows_as_text=*/true);
  if (!tables) return none;

  std::string steps = "[";
  tabla so_far = header_only(header_texts(tables->front()));
  for (std::size_t t = 1; t < tables->size(); ++t) {
    const tabla next = header_only(header_texts((*tables)[t]));
    std::string shared, same_name;
    for (std::size_t a = 0; a < so_far.oszlopok; ++a) {
      for (std::size_t b = 0; b < next.oszlopok; ++b) {
        const std::string_view one = so_far.header(a), other = next.header(b);
        if (one == other) {
          if (shared.find(json_column(one)) == std::string::npos)
            shared += (shared.empty() ? "" : ",") + json_column(one);
        } else if (name_and_type(one).first == name_and_type(other).first) {
          same_name += std::string(same_name.empty() ? "" : ",") + "[" + json_column(one) + "," +
                       json_column(other) + "]";
        }
      }
    }
    // The rows after this join: the chain up to here, counted; the last
    // join's rows are the result's, which the page counts.
    std::string rows = "null";
    if (t + 1 < tables->size()) {
      RowCount count;
      join_chain(std::vector<tabla>(tables->begin(), tables->begin() + t + 1), count);
      rows = std::to_string(count.rows);
    }
    steps += std::string(t > 1 ? "," : "") + "{\"relation\":" + json((*nevek)[t]) +
             ",\"shared\":[" + shared + "],\"sameName\":[" + same_name + "],\"rows\":" + rows + "}";
    tabla merged;
    join(so_far, next, merged);
    so_far = header_only(header_texts(merged));
  }
  return steps + "]";
}

}  // namespace

// The steps of the input at `path` as JSON: an array with one object a join,
// {"relation", "shared", "sameName", "rows"}, where "rows" is null for the
// last join (its rows are the result's). An empty array for an input that
// the program rejects.
extern "C" const char* natjoin_steps(const char* path) {
  static std::string steps;
  steps = describe_steps(path);
  // The program's run comes next, in the same module: it starts from a
  // clean reading and join state, as a process does.
  reset_reader_state();
  reset_join_state();
  return steps.c_str();
}
