#include "join.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "progress.h"
#include "reader.h"
#include "row_index.h"
#include "thread_pool.h"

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
// runs of values that lie side by side in the input.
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
      if (order <= 0) {
        if (order == 0) ++b;
        sources.push_back({false, a++});
      } else {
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
  std::unique_ptr<Block> block() override { return std::make_unique<Cells>(target_.oszlopok); }
  void add(std::unique_ptr<Block> block) override {
    const Cells& rows = static_cast<const Cells&>(*block);
    target_.adat.append(rows.cells.data(), rows.cells.data() + rows.cells.size());
    target_.sorok += rows.count;
  }

 private:
  struct Cells : Block {
    explicit Cells(std::size_t columns) : columns(columns) {}
    void row(const Cell* row) override {
      cells.insert(cells.end(), row, row + columns);
      ++count;
    }
    std::size_t columns;
    std::size_t count = 0;
    std::vector<Cell> cells;
  };

  tabla& target_;
};

// Result rows a piece of the first table aims at: enough to keep a thread
// busy for a while, few enough to keep the pieces in flight small in memory.
constexpr std::size_t kPieceRows = 1 << 14;
// Rows of an intermediate result gathered before they go on to the next
// join: enough for the next index's batched lookups, few enough for a cache.
constexpr std::size_t kLevelRows = 1 << 9;

tabla header_only(const std::vector<std::string_view>& texts) {
  tabla table;
  table.set_header(texts);
  return table;
}

std::vector<std::string_view> header_texts(const tabla& table) {
  std::vector<std::string_view> texts;
  for (std::size_t column = 0; column < table.oszlopok; ++column)
    texts.push_back(table.header(column));
  return texts;
}

// One join of a chain, after its first table: the columns the result so far
// shares with the table, where each column of the join's result comes from,
// and the table's rows indexed by the shared columns.
struct Step {
  std::vector<std::size_t> probe_columns;
  std::vector<std::size_t> index_columns;
  std::vector<Source> sources;
  std::unique_ptr<RowIndex> index;
};

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// What a thread keeps for each join of a chain while it takes a piece of
// the first table through them.
struct Level {
  tabla rows;                // the join's result rows gathered so far
  std::vector<Cell> theirs;  // the cells of a matching row of the join's table
  std::vector<Cell> cells;   // a result row being made
};

// Takes rows of the first table, or of an intermediate result, through the
// joins of a chain, one after another: every match of one join is looked up
// in the next, in the order of the rows and of their matches, which is the
// order of joining the tables one at a time. Each join's result rows are
// gathered a few hundred at a time, then taken on together, so that the
// index lookups are batched; the last join's rows go to `block`.
class Pipeline {
 public:
  Pipeline(const std::vector<Step>& steps, std::vector<Level>& levels, RowSink::Block& block)
      : steps_(steps), levels_(levels), block_(block) {}

  // Takes rows begin .. end-1 of `rows`, the result before join `step`,
  // through that join and the ones after it.
  void run(std::size_t step, const tabla& rows, std::size_t begin, std::size_t end) {
    const Step& join = steps_[step];
    const bool last = step + 1 == steps_.size();
    Level& level = levels_[step];
    const std::size_t columns = join.sources.size();
    level.theirs.resize(std::max<std::size_t>(join.index->rows().columns(), 1));
    level.cells.resize(columns);
    if (!last) start(level.rows, columns);
    const RowIndex& index = *join.index;
    const auto add = [&](std::size_t row, std::uint64_t number) {
      const Cell* mine = &rows.adat[row * rows.oszlopok];
      index.rows().cells(number, level.theirs.data());
      for (std::size_t c = 0; c < columns; ++c) {
        const Source& source = join.sources[c];
        level.cells[c] = source.from_second ? level.theirs[source.column] : mine[source.column];
      }
      if (last) {
        block_.row(level.cells.data());
        return;
      }
      level.rows.adat.append(level.cells.data(), level.cells.data() + columns);
      if (++level.rows.sorok > kLevelRows) {
        run(step + 1, level.rows, 1, level.rows.sorok);
        start(level.rows, columns);
      }
    };
    index.probe(Key{rows, join.probe_columns}, begin, end, [&](std::size_t row, Matches matches) {
      index.each(matches, [&](std::uint64_t number) { add(row, number); });
    });
    if (!last && level.rows.sorok > 1) run(step + 1, level.rows, 1, level.rows.sorok);
  }

 private:
  // Empties `rows`, keeping their memory, for rows of `columns` cells; row
  // 0, the header's place, stays empty.
  static void start(tabla& rows, std::size_t columns) {
    rows.oszlopok = columns;
    rows.adat.clear();
    rows.adat.resize(columns);
    rows.sorok = 1;
  }

  const std::vector<Step>& steps_;
  std::vector<Level>& levels_;
  RowSink::Block& block_;
};

// A piece of a chain's result: the rows that a piece of the first table's
// rows gave, and how many of those there were.
struct Joined {
  std::unique_ptr<RowSink::Block> block;
  std::size_t rows;
};

// Joins the tables left to right and hands the result to `sink`.
void join_tables(const std::vector<const tabla*>& tables, RowSink& sink, Progress* progress) {
  const tabla& first = *tables.front();
  // Each join's shared columns and result columns follow from the headers
  // alone, so the whole chain is laid out before any row is touched.
  std::vector<PlannedJoin> plan = plan_chain(tables);
  std::vector<Step> steps(plan.size());
  for (std::size_t s = 0; s < plan.size(); ++s) {
    steps[s].probe_columns = std::move(plan[s].first_columns);
    steps[s].index_columns = std::move(plan[s].second_columns);
    steps[s].sources = std::move(plan[s].sources);
  }
  sink.header(plan.empty() ? header_texts(first) : views_of(plan.back().header));
  for (const tabla* table : tables)
    if (table->data_rows() == 0) return;

  // Every later table indexed; the rows of a result pass the joins at a
  // rate of as many matches as each index has rows for a key.
  double fan_out = 1;
  for (std::size_t t = 1; t < tables.size(); ++t) {
    Step& step = steps[t - 1];
    if (progress) progress->indexing(t + 1, tables.size());
    step.index = std::make_unique<RowIndex>(*tables[t], step.index_columns);
    fan_out *= std::max(step.index->rows_per_key(), 1.0);
  }
  const std::size_t piece =
      fan_out >= kPieceRows ? 1 : static_cast<std::size_t>(kPieceRows / fan_out);
  if (progress) progress->joining(tables.size(), first.data_rows());

  // Buffers are used again from one piece to the next, so that their
  // memory is not asked for, and faulted in, anew each time.
  ScratchPool<std::vector<Level>> level_buffers;
  ScratchPool<tabla> row_buffers;
  const auto join_rows = [&](const tabla& rows, std::size_t begin, std::size_t end) {
    std::unique_ptr<RowSink::Block> block = sink.block();
    if (steps.empty()) {
      for (std::size_t row = begin; row < end; ++row) block->row(&rows.adat[row * rows.oszlopok]);
      return block;
    }
    const auto levels = level_buffers.lease();
    if (levels->size() < steps.size()) levels->resize(steps.size());
    Pipeline(steps, *levels, *block).run(0, rows, begin, end);
    return block;
  };

  // Rows of the first table still in text are split into cells a piece at
  // a time, each on the thread that joins it, so that they never take
  // memory all at once; a piece of the text is sized from the rows' average
  // length.
  std::vector<std::string_view> texts;
  std::size_t pieces = (first.data_rows() + piece - 1) / piece;
  if (first.unsplit_rows > 0) {
    const std::size_t row_bytes =
        std::max<std::size_t>(first.unsplit.size() / first.unsplit_rows, 1);
    texts = cut_rows(first.unsplit, first.unsplit.size() / (piece * row_bytes) + 1);
    pieces = texts.size();
  }
  const auto make = [&](std::size_t p) -> Joined {
    if (!texts.empty()) {
      const auto rows = row_buffers.lease();
      rows->oszlopok = first.oszlopok;
      rows->adat.clear();
      rows->adat.resize(first.oszlopok);  // row 0, the header's place, stays empty
      rows->sorok = 1;
      append_rows(*rows, texts[p]);
      return {join_rows(*rows, 1, rows->sorok), rows->sorok - 1};
    }
    const std::size_t begin = 1 + p * piece;
    const std::size_t end = std::min(begin + piece, first.sorok);
    return {join_rows(first, begin, end), end - begin};
  };
  ordered_parallel(pieces, make, [&](Joined joined) {
    sink.add(std::move(joined.block));
    if (progress) progress->joined(joined.rows);
  });
}

}  // namespace

std::vector<PlannedJoin> plan_chain(const std::vector<const tabla*>& tables) {
  reset_join_state();
  std::vector<PlannedJoin> plan;
  tabla so_far = header_only(header_texts(*tables.front()));
  for (std::size_t t = 1; t < tables.size(); ++t) {
    const tabla& table = *tables[t];
    PlannedJoin join;
    kozattr(so_far, table);
    join.first_columns = kozm1;
    join.second_columns = kozm2;
    join.sources = merge_columns(so_far, table);
    for (const Source& source : join.sources)
      join.header.emplace_back(source.from_second ? table.header(source.column)
                                                  : so_far.header(source.column));
    so_far = header_only(views_of(join.header));
    plan.push_back(std::move(join));
  }
  return plan;
}

void join(const tabla& first, const tabla& second, RowSink& sink, Progress* progress) {
  join_tables({&first, &second}, sink, progress);
}

void join(const tabla& first, const tabla& second, tabla& target, Progress* progress) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink, progress);
}

void join_chain(const std::vector<tabla>& inputs, RowSink& sink, Progress* progress) {
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  join_tables(tables, sink, progress);
}
