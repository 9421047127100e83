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

// A piece of a join's result: the rows that a piece of the first table's
// rows gave, and how many of those there were.
struct Joined {
  std::unique_ptr<RowSink::Block> block;
  std::size_t rows;
};

// Result rows a piece of the probe side aims at: enough to keep a thread
// busy for a while, few enough to keep the pieces in flight small in memory.
constexpr std::size_t kPieceRows = 1 << 14;

}  // namespace

void join(const tabla& first, const tabla& second, RowSink& sink, Progress* progress) {
  const std::size_t common = kozattr(first, second);
  const std::vector<Source> sources = merge_columns(first, second);

  std::vector<std::string_view> header;
  for (const Source& source : sources)
    header.push_back(source.from_second ? second.header(source.column)
                                        : first.header(source.column));
  sink.header(header);

  std::optional<RowIndex> index;
  if (common > 0) index.emplace(Key{second, kozm2});

  // Without a common column every row of `first` is followed by all rows of
  // `second`; otherwise by as many as a key of `second` has on average.
  const std::size_t second_rows = second.data_rows();
  if (second_rows == 0) return;
  const std::size_t fan_out =
      index ? std::max<std::size_t>(static_cast<std::size_t>(index->rows_per_key()), 1)
            : second_rows;
  const std::size_t piece = std::max<std::size_t>(kPieceRows / fan_out, 1);

  // Joins rows begin .. end-1 of `rows`, which have the columns of `first`.
  const auto join_rows = [&](const tabla& rows, std::size_t begin, std::size_t end) {
    std::unique_ptr<RowSink::Block> block = sink.block();
    std::vector<Cell> cells(sources.size());
    const auto add_row = [&](std::size_t row_first, std::size_t row_second) {
      for (std::size_t c = 0; c < sources.size(); ++c)
        cells[c] = sources[c].from_second ? second.cell(row_second, sources[c].column)
                                          : rows.cell(row_first, sources[c].column);
      block->row(cells.data());
    };
    if (index) {
      index->probe(Key{rows, kozm1}, begin, end, add_row);
    } else {
      for (std::size_t row_first = begin; row_first < end; ++row_first)
        for (std::size_t row_second = 1; row_second < second.sorok; ++row_second)
          add_row(row_first, row_second);
    }
    return block;
  };

  // Rows of `first` still in text are split into cells a piece at a time,
  // each on the thread that joins it, so that they never take memory all at
  // once; a piece of the text is sized from the rows' average length.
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
      // Each thread keeps its piece's cells from one piece to the next, so
      // that their memory is not asked for, and faulted in, anew each time.
      thread_local tabla rows;
      rows.oszlopok = first.oszlopok;
      rows.adat.clear();
      rows.adat.resize(first.oszlopok);  // row 0, the header's place, stays empty
      rows.sorok = 1;
      append_rows(rows, texts[p]);
      return {join_rows(rows, 1, rows.sorok), rows.sorok - 1};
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

void join(const tabla& first, const tabla& second, tabla& target, Progress* progress) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink, progress);
}

void join_chain(std::vector<tabla> inputs, RowSink& sink, Progress* progress) {
  tabla unit;
  unit.sorok = 2;
  const auto starting = [&](std::size_t relation, const tabla& first) {
    if (progress) progress->joining(relation, inputs.size(), first.data_rows());
  };
  if (inputs.size() < 2) {
    starting(1, inputs.at(0));
    join(inputs.at(0), unit, sink, progress);
    return;
  }
  // Each intermediate result is the first operand of the next join; the
  // last join hands its rows straight to the sink. A table whose rows are
  // still text is split into cells only when its join comes. Cells point
  // into the input's text, not into other tables, so both operands of a
  // join are released as soon as it is done.
  tabla results[2];
  tabla* latest = &inputs[0];
  for (std::size_t t = 1; t + 1 < inputs.size(); ++t) {
    tabla& target = results[t % 2];
    starting(t + 1, *latest);
    split_rows(inputs[t]);
    join(*latest, inputs[t], target, progress);
    *latest = tabla{};
    inputs[t] = tabla{};
    latest = &target;
  }
  starting(inputs.size(), *latest);
  split_rows(inputs.back());
  join(*latest, inputs.back(), sink, progress);
}
