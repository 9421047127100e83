#include "join.h"

#include <unordered_map>
#include <utility>

#include "row_index.h"

std::vector<std::size_t> kozm1;
std::vector<std::size_t> kozm2;

void reset_join_state() {
  kozm1.clear();
  kozm2.clear();
}

std::size_t kozattr(const tabla& first, const tabla& second) {
  reset_join_state();
  std::unordered_map<std::string_view, std::vector<std::size_t>> second_columns;
  for (std::size_t k = 0; k < second.oszlopok; ++k) second_columns[second.header(k)].push_back(k);
  for (std::size_t j = 0; j < first.oszlopok; ++j) {
    const auto same = second_columns.find(first.header(j));
    if (same == second_columns.end()) continue;
    for (std::size_t k : same->second) {
      kozm1.push_back(j);
      kozm2.push_back(k);
    }
  }
  return kozm1.size();
}

namespace {

// Where a result column is taken from.
struct Source {
  bool from_second;
  std::size_t column;
};

// Interleaves the two column lists by header text, taking the second table's
// copy where two equal texts meet: two ascending lists give their union.
std::vector<Source> merge_columns(const tabla& first, const tabla& second) {
  std::vector<Source> sources;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < first.oszlopok || b < second.oszlopok) {
    if (a == first.oszlopok) {
      sources.push_back({true, b++});
    } else if (b == second.oszlopok) {
      sources.push_back({false, a++});
    } else {
      const int order = first.header(a).compare(second.header(b));
      if (order < 0) {
        sources.push_back({false, a++});
      } else {
        if (order == 0) ++a;
        sources.push_back({true, b++});
      }
    }
  }
  return sources;
}

// Fills a table with the rows a join hands over.
class TableSink : public RowSink {
 public:
  explicit TableSink(tabla& target) : target_(target) {}
  void header(const std::vector<std::string_view>& header_texts) override {
    target_.set_header(header_texts);
  }
  void row(const Cell* cells) override {
    target_.adat.insert(target_.adat.end(), cells, cells + target_.oszlopok);
    ++target_.sorok;
  }

 private:
  tabla& target_;
};

}  // namespace

void join(const tabla& first, const tabla& second, RowSink& sink) {
  const std::size_t common = kozattr(first, second);
  const std::vector<Source> sources = merge_columns(first, second);

  std::vector<std::string_view> header;
  for (const Source& source : sources)
    header.push_back(source.from_second ? second.header(source.column)
                                        : first.header(source.column));
  sink.header(header);

  std::vector<Cell> cells(sources.size());
  const auto add_row = [&](std::size_t row_first, std::size_t row_second) {
    for (std::size_t c = 0; c < sources.size(); ++c)
      cells[c] = sources[c].from_second ? second.cell(row_second, sources[c].column)
                                        : first.cell(row_first, sources[c].column);
    sink.row(cells.data());
  };
  if (common == 0) {
    for (std::size_t row_first = 1; row_first < first.sorok; ++row_first)
      for (std::size_t row_second = 1; row_second < second.sorok; ++row_second)
        add_row(row_first, row_second);
    return;
  }
  RowIndex index(Key{second, kozm2});
  index.probe(Key{first, kozm1}, add_row);
}

void join(const tabla& first, const tabla& second, tabla& target) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink);
}

void join_chain(const std::vector<tabla>& inputs, RowSink& sink) {
  tabla unit;
  unit.sorok = 2;
  if (inputs.size() < 2) {
    join(inputs.at(0), unit, sink);
    return;
  }
  // Each intermediate result is the first operand of the next join; the
  // last join hands its rows straight to the sink.
  tabla results[2];
  const tabla* latest = &inputs[0];
  for (std::size_t t = 1; t + 1 < inputs.size(); ++t) {
    tabla& target = results[t % 2];
    join(*latest, inputs[t], target);
    latest = &target;
  }
  join(*latest, inputs.back(), sink);
}
