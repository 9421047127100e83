#include "join.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "chain_rows.h"
#include "memory_account.h"
#include "parallel.h"
#include "progress.h"
#include "reader.h"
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

// Interleaves the two column lists by header text, writing a column once
// where two equal texts meet: two ascending lists give their union. The two
// copies of such a column are a common pair and hold the same value in every
// result row; the first table's is taken, so that a result row is mostly
// runs of values that lie side by side in the input. Adds the pairs of
// columns that meet to `met`, if given.
std::vector<Source> merge_columns(const tabla& first, const tabla& second,
                                  std::vector<std::pair<std::size_t, std::size_t>>* met = nullptr) {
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
        if (order == 0 && met) met->emplace_back(a, b);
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
constexpr std::size_t kResultRowsPerPiece = 1 << 14;
// Matches of one row in the chain's last join from which they are laid out
// on threads of their own, kResultRowsPerPiece at a time: a hot key's
// matches, which on the piece's thread alone would keep every other piece
// waiting for this one.
constexpr std::size_t kHotMatches = 4 * kResultRowsPerPiece;
// Pieces made ahead of the one the output takes next, for each worker
// (ordered_parallel's window), each holding a block of formatted rows at
// least: a worker is started for each such share the memory account can
// give. A small budget makes pieces smaller, but not below kLeastPieceBytes
// of result: many more pieces cost more in handing them back than the
// threads gain.
constexpr std::size_t kPiecesAhead = 4;
constexpr double kLeastPieceBytes = 256 << 10;
// Rows of an intermediate result gathered before they go on to the next
// join: enough for the next index's batched lookups, few enough for a cache.
constexpr std::size_t kLevelRows = 1 << 9;
// Result rows ahead of the one being copied whose rows' texts are fetched:
// the index's own fetches of a key's rows are often dropped, as it asks for
// more at once than a core can have under way.
constexpr std::size_t kEmitAhead = 8;

tabla header_only(const std::vector<std::string_view>& texts) {
  tabla table;
  table.set_header(texts);
  return table;
}

std::vector<std::string_view> views_of(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// One join of a chain, after its first table: where the key columns of the
// result so far come from, and the join's table indexed by its own.
struct Step {
  std::vector<Origin> key;
  std::vector<std::size_t> index_columns;
  std::unique_ptr<RowIndex> index;
};

// The rows of the relations on the way that a piece of the first table
// gave: their count and the numbers of the first ones, one list for each
// join but the last.
struct SeenRows {
  std::size_t count = 0;
  std::vector<RowNumber> numbers;  // step + 2 numbers a row
};

// What a thread keeps while it takes a piece of the first table through a
// chain's joins: each join's result rows gathered so far and their key
// cells, and where a result row's runs are made.
struct Scratch {
  std::vector<std::vector<RowNumber>> joined;
  std::vector<KeyCells> keys;
  std::optional<RowRuns> runs;

  void fit(std::size_t steps, const RowLayout& layout) {
    if (joined.size() < steps) joined.resize(steps);
    if (keys.size() < steps) keys.resize(steps);
    runs.emplace(layout);
  }
};

// The blocks a piece of the first table's rows go to, in order: one, and
// after a hot key's matches, which have blocks of their own, one more.
// While the piece is the one the output waits for (OutputTurn::first), the
// blocks done go to the sink at once, from the piece's own thread: a hot
// key's matches are then never held whole.
struct Blocks {
  explicit Blocks(RowSink& sink) : sink(sink) { list.push_back(sink.block()); }
  // Adds a block done behind the others, or hands them all to the sink.
  void add(std::unique_ptr<RowSink::Block> block) {
    list.push_back(std::move(block));
    if (OutputTurn::first()) hand_on();
  }
  void hand_on() {
    for (std::unique_ptr<RowSink::Block>& done : list) sink.add(std::move(done));
    list.clear();
  }
  RowSink& sink;
  std::vector<std::unique_ptr<RowSink::Block>> list;
};

// Takes rows of the first table, or of an intermediate result, through the
// joins of a chain, one after another: every match of one join is looked up
// in the next, in the order of the rows and of their matches, which is the
// order of joining the tables one at a time. Each join's result rows are
// gathered a few hundred at a time, then taken on together, so that the
// index lookups are batched; the last join's rows go to `block` the same
// way. A row on its way is only the numbers of its tables' rows; its bytes
// are copied from their texts once, into the block.
class Pipeline {
 public:
  // Counts the rows of each join's relation in `seen`, if given, and
  // keeps the numbers of the first `shown` of them.
  Pipeline(const std::vector<Step>& steps, const std::vector<TableRows>& tables,
           const RowLayout& layout, Scratch& scratch, Blocks& blocks,
           std::vector<SeenRows>* seen = nullptr, std::size_t shown = 0)
      : steps_(steps),
        tables_(tables),
        layout_(layout),
        scratch_(scratch),
        blocks_(blocks),
        block_(blocks.list.back().get()),
        seen_(seen),
        shown_(shown) {
    scratch_.fit(steps.size(), layout);
  }

  // Takes `count` rows of the result before join `step` (step + 1 numbers
  // a row) through that join and the ones after it.
  void run(std::size_t step, const RowNumber* rows, std::size_t count) {
    const std::size_t width = step + 1;
    if (seen_ && step > 0) see(step - 1, rows, count, width);
    if (step == steps_.size()) {
      for (std::size_t row = 0; row < count; ++row) {
        if (row + kEmitAhead < count)
          for (std::size_t t = 0; t < width; ++t)
            prefetch_row(tables_[t], rows[(row + kEmitAhead) * width + t]);
        emit(rows + row * width);
      }
      return;
    }
    const Step& join = steps_[step];
    // The level's rows, kLevelRows at most, written in place: the buffer
    // keeps its size from one batch to the next.
    std::vector<RowNumber>& joined = scratch_.joined[step];
    const std::size_t full = kLevelRows * (width + 1);
    if (joined.size() < full) joined.resize(full);
    RowNumber* const level = joined.data();
    std::size_t used = 0;
    const RowIndex& index = *join.index;
    const auto add = [&](const RowNumber* mine, RowNumber number) {
      std::copy_n(mine, width, level + used);
      level[used + width] = number;
      used += width + 1;
      if (used == full) {
        run(step + 1, level, kLevelRows);
        used = 0;
      }
    };
    KeyCells& keys = scratch_.keys[step];
    keys.find(tables_, join.key, rows, width, count);
    const bool last = step + 1 == steps_.size();
    index.probe(keys, 0, count,
                [&](std::size_t row, Matches matches) {
                  const RowNumber* mine = rows + row * width;
                  if (last && RowIndex::count(matches) >= kHotMatches) {
                    if (used > 0) run(step + 1, level, used / (width + 1));
                    used = 0;
                    if (seen_) see_hot(step, index, mine, width, matches);
                    lay_out_hot(index, mine, width, matches);
                    return;
                  }
                  index.each(matches, [&](RowNumber number) { add(mine, number); });
                });
    if (used > 0) run(step + 1, level, used / (width + 1));
  }

 private:
  void see(std::size_t join, const RowNumber* rows, std::size_t count, std::size_t width) {
    SeenRows& seen = (*seen_)[join];
    seen.count += count;
    const std::size_t kept = seen.numbers.size() / width;
    if (kept < shown_)
      seen.numbers.insert(seen.numbers.end(), rows, rows + std::min(count, shown_ - kept) * width);
  }

  // The rows that a hot key's matches make in the last join, which do not
  // pass run().
  void see_hot(std::size_t join, const RowIndex& index, const RowNumber* mine, std::size_t width,
               const Matches& matches) {
    SeenRows& seen = (*seen_)[join];
    const std::size_t count = RowIndex::count(matches);
    const std::size_t kept = seen.numbers.size() / (width + 1);
    const std::size_t more = kept < shown_ ? std::min(count, shown_ - kept) : 0;
    if (more > 0)
      index.each(index.part(matches, 0, more), [&](RowNumber number) {
        seen.numbers.insert(seen.numbers.end(), mine, mine + width);
        seen.numbers.push_back(number);
      });
    seen.count += count;
  }

  void emit(const RowNumber* numbers) {
    const std::span<const std::string_view> runs = scratch_.runs->of(numbers);
    block_->runs(runs.data(), runs.size());
  }

  // Lays out the result rows of a row of the last join's probing side
  // (`width` numbers at `mine`) and its many `matches` into blocks of their
  // own, on every core, then goes on in a new block.
  void lay_out_hot(const RowIndex& index, const RowNumber* mine, std::size_t width,
                   const Matches& matches) {
    const std::size_t count = RowIndex::count(matches);
    const std::size_t parts = (count + kResultRowsPerPiece - 1) / kResultRowsPerPiece;
    if (OutputTurn::first()) blocks_.hand_on();
    const OwnWorkers own;
    ordered_parallel(
        parts,
        [&](std::size_t p) {
          std::unique_ptr<RowSink::Block> block = blocks_.sink.block();
          std::vector<RowNumber> numbers(mine, mine + width);
          numbers.push_back(0);  // the match's
          RowRuns runs(layout_);
          const std::size_t begin = p * kResultRowsPerPiece;
          index.each(index.part(matches, begin, std::min(begin + kResultRowsPerPiece, count)),
                     [&](RowNumber number) {
                       numbers[width] = number;
                       const std::span<const std::string_view> row = runs.of(numbers.data());
                       block->runs(row.data(), row.size());
                     });
          return block;
        },
        [&](std::unique_ptr<RowSink::Block> block) { blocks_.add(std::move(block)); });
    blocks_.list.push_back(blocks_.sink.block());
    block_ = blocks_.list.back().get();
  }

  const std::vector<Step>& steps_;
  const std::vector<TableRows>& tables_;
  const RowLayout& layout_;
  Scratch& scratch_;
  Blocks& blocks_;
  RowSink::Block* block_;  // the last of the blocks
  std::vector<SeenRows>* seen_;
  std::size_t shown_;
};

// A piece of a chain's result: the rows that a piece of the first table's
// rows gave, and how many of those there were.
struct Joined {
  std::vector<std::unique_ptr<RowSink::Block>> blocks;
  std::size_t rows;
  std::vector<SeenRows> seen;
};

// The first rows of a relation on the way as their cells' texts, made from
// their tables' rows as the result's rows are.
std::vector<std::vector<std::string>> texts_of(const SeenRows& seen,
                                               const std::vector<Origin>& origins,
                                               std::vector<TableRows> tables) {
  const RowLayout layout(origins, tables);
  RowRuns runs(layout);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t at = 0; at < seen.numbers.size(); at += tables.size()) {
    const std::span<const std::string_view> texts = runs.of(&seen.numbers[at]);
    std::vector<std::string>& row = rows.emplace_back(1);
    for (std::size_t r = 0; r < texts.size(); ++r) {
      if (r > 0) row.emplace_back();
      for (const char c : texts[r]) {
        if (c == ',') {
          row.emplace_back();
        } else {
          row.back() += c;
        }
      }
    }
  }
  return rows;
}

// Joins the tables left to right and hands the result to `sink`.
void join_tables(const std::vector<const tabla*>& tables, RowSink& sink, Progress* progress,
                 ChainSteps* seen_steps) {
  const tabla& first = *tables.front();
  // Each join's shared columns and result columns follow from the headers
  // alone, so the whole chain is laid out before any row is touched.
  std::vector<PlannedJoin> plan = plan_chain(tables);
  std::vector<Step> steps(plan.size());
  std::vector<Origin> origins;
  for (std::size_t column = 0; column < first.oszlopok; ++column) origins.push_back({0, column});
  std::vector<std::vector<Origin>> origins_on_the_way;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    for (std::size_t column : plan[s].first_columns) steps[s].key.push_back(origins[column]);
    steps[s].index_columns = std::move(plan[s].second_columns);
    std::vector<Origin> next;
    for (const Source& source : plan[s].sources)
      next.push_back(source.from_second ? Origin{s + 1, source.column} : origins[source.column]);
    origins = std::move(next);
    if (s + 1 < plan.size()) origins_on_the_way.push_back(origins);
  }
  sink.header(plan.empty() ? first.header_texts() : views_of(plan.back().header));
  for (const tabla* table : tables)
    if (table->data_rows() == 0) return;

  // Every later table indexed; the rows of a result pass the joins at a
  // rate of as many matches as each index has rows for a key.
  // Each index draws from the memory account what it takes at most while
  // it is built, and keeps what it holds once it is.
  MemoryAccount& account = MemoryAccount::current();
  std::vector<MemoryAccount::Held> indexes;
  std::vector<TableRows> rows{TableRows(first)};
  double fan_out = 1;
  // The bytes of a result row, about: its tables' rows' on average.
  double result_row_bytes = static_cast<double>(first.unsplit.size()) /
                            static_cast<double>(std::max<std::size_t>(first.data_rows(), 1));
  for (std::size_t t = 1; t < tables.size(); ++t) {
    Step& step = steps[t - 1];
    if (progress) progress->indexing(t + 1, tables.size());
    MemoryAccount::Held& held = indexes.emplace_back(account, RowIndex::most_bytes(*tables[t]));
    step.index = std::make_unique<RowIndex>(*tables[t], step.index_columns);
    held.set(step.index->bytes());
    rows.push_back(step.index->rows());
    fan_out *= std::max(step.index->rows_per_key(), 1.0);
    result_row_bytes += static_cast<double>(tables[t]->unsplit.size()) /
                        static_cast<double>(std::max<std::size_t>(tables[t]->data_rows(), 1));
  }
  std::size_t piece =
      fan_out >= kResultRowsPerPiece ? 1 : static_cast<std::size_t>(kResultRowsPerPiece / fan_out);
  // The result's bytes for a row of the first table, about; a hot key's
  // are laid out apart.
  const double bytes_a_row = std::min(fan_out, double{kResultRowsPerPiece}) * result_row_bytes;
  // Under a small budget the pieces are made smaller, down to a block of
  // rows or kLeastPieceBytes each, so that the account has room for the
  // pieces of every core; then as many workers start as it can give the
  // pieces each makes ahead.
  const double block = std::max(static_cast<double>(account.block_bytes()), kLeastPieceBytes);
  const double room_each =
      static_cast<double>(account.available()) / static_cast<double>(kPiecesAhead * thread_count());
  if (piece > 1 && static_cast<double>(piece) * bytes_a_row > room_each)
    piece = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::max(room_each, block) / bytes_a_row));
  const double piece_bytes = std::max(block, static_cast<double>(piece) * bytes_a_row);
  const ThreadLimit threads(
      account.threads_for(kPiecesAhead * static_cast<std::size_t>(piece_bytes), thread_count()));
  if (progress) progress->joining(tables.size(), first.data_rows());
  const RowLayout layout(origins, rows);

  // The first table's rows, a piece at a time, by their numbers: where they
  // are still text, each row's offset in it, found on the thread that joins
  // the piece; a piece of the text is sized from the rows' average length.
  // Buffers are used again from one piece to the next, so that their
  // memory is not asked for, and faulted in, anew each time.
  ScratchPool<Scratch> scratches;
  ScratchPool<std::vector<RowNumber>> number_buffers;
  std::vector<std::string_view> texts;
  std::size_t pieces = (first.data_rows() + piece - 1) / piece;
  if (first.unsplit_rows > 0) {
    const std::size_t row_bytes =
        std::max<std::size_t>(first.unsplit.size() / first.unsplit_rows, 1);
    texts = cut_rows(first.unsplit, first.unsplit.size() / (piece * row_bytes) + 1);
    pieces = texts.size();
  }
  const std::size_t kept_numbers =
      seen_steps ? std::max(seen_steps->shown, seen_steps->numbered) : 0;
  const auto make = [&](std::size_t p) -> Joined {
    const auto numbers = number_buffers.lease();
    numbers->clear();
    if (!texts.empty()) {
      each_row(texts[p], [&](const char* row) { numbers->push_back(row - first.unsplit.data()); });
    } else {
      const std::size_t begin = 1 + p * piece;
      for (std::size_t row = begin; row < std::min(begin + piece, first.sorok); ++row)
        numbers->push_back(row);
    }
    Blocks blocks(sink);
    std::vector<SeenRows> seen(seen_steps ? plan.size() : 0);
    Pipeline(steps, rows, layout, *scratches.lease(), blocks, seen_steps ? &seen : nullptr,
             kept_numbers)
        .run(0, numbers->data(), numbers->size());
    return {std::move(blocks.list), numbers->size(), std::move(seen)};
  };
  std::vector<SeenRows> seen(plan.size());
  ordered_parallel(pieces, make, [&](Joined joined) {
    for (std::unique_ptr<RowSink::Block>& block : joined.blocks) sink.add(std::move(block));
    if (progress) progress->joined(joined.rows);
    for (std::size_t s = 0; s < joined.seen.size(); ++s) {
      seen[s].count += joined.seen[s].count;
      const std::size_t width = s + 2;
      const std::size_t room = kept_numbers * width - seen[s].numbers.size();
      const std::vector<RowNumber>& more = joined.seen[s].numbers;
      seen[s].numbers.insert(seen[s].numbers.end(), more.begin(),
                             more.begin() + std::min(room, more.size()));
    }
  });
  if (!seen_steps) return;
  seen_steps->relations.clear();
  seen_steps->made.clear();
  for (std::size_t s = 0; s < seen.size(); ++s) {
    if (s < origins_on_the_way.size()) {
      SeenRows shown = {seen[s].count, {}};
      shown.numbers.assign(
          seen[s].numbers.begin(),
          seen[s].numbers.begin() + std::min(seen[s].numbers.size(), seen_steps->shown * (s + 2)));
      seen_steps->relations.push_back(
          {seen[s].count,
           texts_of(shown, origins_on_the_way[s], {rows.begin(), rows.begin() + s + 2})});
    }
    seen[s].numbers.resize(std::min(seen[s].numbers.size(), seen_steps->numbered * (s + 2)));
    seen_steps->made.push_back({seen[s].count, std::move(seen[s].numbers)});
  }
  seen_steps->seen = true;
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
    for (const Source& source : join.sources)
      join.header.emplace_back(source.from_second ? table.header(source.column)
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
  join_tables({&first, &second}, sink, progress, nullptr);
}

void join(const tabla& first, const tabla& second, tabla& target, Progress* progress) {
  target = tabla{};
  TableSink sink(target);
  join(first, second, sink, progress);
}

void join_chain(std::span<const tabla> inputs, RowSink& sink, Progress* progress,
                ChainSteps* steps) {
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  join_tables(tables, sink, progress, steps);
}

void join_chain(const std::vector<const tabla*>& tables, RowSink& sink, Progress* progress,
                ChainSteps* steps) {
  join_tables(tables, sink, progress, steps);
}
