#include "join.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "leg_sinks.h"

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

// Interleaves the two column lists by header text, writing a column once
// where two equal texts meet: two ascending lists give their union. The two
// copies of such a column are a common pair and hold the same value in every
// result row; the first table's is taken, so that a result row is mostly
// runs of values that lie side by side in the input. Adds the pairs of
// columns that meet to `met`, if given.
std::vector<Origin> merge_columns(const tabla& first, const tabla& second,
                                  std::vector<std::pair<std::size_t, std::size_t>>* met = nullptr) {
  std::vector<Origin> sources;
  std::size_t a = 0;
  std::size_t b = 0;
  while (a < first.oszlopok || b < second.oszlopok) {
    if (a == first.oszlopok) {
      sources.push_back({1, b++});
    } else if (b == second.oszlopok) {
      sources.push_back({0, a++});
    } else {
      const int order = first.header(a).compare(second.header(b));
      if (order <= 0) {
        if (order == 0 && met) met->emplace_back(a, b);
        if (order == 0) ++b;
        sources.push_back({0, a++});
      } else {
        sources.push_back({1, b++});
      }
    }
  }
  return sources;
}

// Fills a table with the rows a join hands over, as text: a line a row, a
// row whose text is empty (one empty cell) written as ",", which holds the
// same cell, since an empty line is no row.
class TableSink : public RowSink {
 public:
  explicit TableSink(tabla& target) : target_(target) {}
  void header(const std::vector<std::string_view>& header_texts) override {
    target_.set_header(header_texts);
  }
  std::unique_ptr<Block> block() override { return std::make_unique<LinesBlock>(target_.oszlopok); }
  void add(std::unique_ptr<Block> block) override {
    const DrawnLines& lines = static_cast<const LinesBlock&>(*block).lines;
    target_.row_bytes.insert(target_.row_bytes.end(), lines.text().begin(), lines.text().end());
    target_.sorok += lines.rows();
  }
  // Points the table at its rows, once they are all added.
  void finish() { target_.adat = {target_.row_bytes.data(), target_.row_bytes.size()}; }

 private:
  tabla& target_;
};

tabla header_only(const std::vector<std::string_view>& texts) {
  tabla table;
  table.set_header(texts);
  return table;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

}  // namespace

std::vector<PlannedJoin> plan_chain(const std::vector<const tabla*>& tables) {
  reset_join_state();
  std::vector<PlannedJoin> plan;
  tabla so_far = header_only(tables.front()->header_texts());
  for (std::size_t t = 1; t < tables.size(); ++t) {
    const tabla& table = *tables[t];
    PlannedJoin join;
    kozattr(so_far, table);
    join.first_columns = kozm1;
    join.second_columns = kozm2;
    std::vector<std::pair<std::size_t, std::size_t>> met;
    join.sources = merge_columns(so_far, table, &met);
    for (std::size_t p = 0; p < kozm1.size(); ++p)
      if (std::find(met.begin(), met.end(), std::make_pair(kozm1[p], kozm2[p])) == met.end())
        join.unmet.push_back(p);
    for (const Origin& source : join.sources)
      join.header.emplace_back(source.table == 1 ? table.header(source.column)
                                                 : so_far.header(source.column));
    so_far = header_only(views_of(join.header));
    plan.push_back(std::move(join));
  }
  return plan;
}

void RowSink::Block::runs(const std::string_view* runs, std::size_t count) {
  std::vector<Cell> cells;
  for (std::size_t r = 0; r < count; ++r) {
    const std::string_view run = runs[r];
    cells.emplace_back(run.data());
    for (std::size_t i = 0; i < run.size(); ++i)
      if (run[i] == ',') cells.emplace_back(run.data() + i + 1);
  }
  row(cells.data());
}

void join(const tabla& first, const tabla& second, RowSink& sink, Progress* progress) {
  join_chain(std::vector<const tabla*>{&first, &second}, sink, progress);
}

void join(const tabla& first, const tabla& second, tabla& target, Progress* progress) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink, progress);
  sink.finish();
}
