#include <algorithm>
#include <optional>
#include <utility>

#include "chain_rows.h"
#include "join.h"
#include "memory_account.h"
#include "parallel.h"
#include "progress.h"
#include "reader.h"
#include "row_index.h"

// The chain joined in one pass: every later table indexed, and the first
// table's rows taken through the joins a piece at a time on every core.

namespace {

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
  std::vector<RowLayout::Cursor> cursors;
  std::vector<RowLayout::Kept> kept;
  std::vector<std::string_view> runs;

  void fit(std::size_t steps, std::size_t tables, const RowLayout& layout) {
    if (joined.size() < steps) joined.resize(steps);
    if (keys.size() < steps) keys.resize(steps);
    cursors.resize(tables);
    kept.assign(layout.segments(), {});
    runs.resize(layout.columns());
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

// What every piece's pipeline reads: the chain's steps, its tables' rows,
// and where the result's cells come from.
struct Joins {
  const std::vector<Step>& steps;
  const std::vector<TableRows>& tables;
  const RowLayout& layout;
};

// The relations on the way that a pipeline counts, one for each join, and
// how many of their first rows it keeps the numbers of.
struct Seen {
  std::vector<SeenRows>* relations = nullptr;
  std::size_t shown = 0;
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
  // Counts the rows of each join's relation in `seen`, if it has any.
  Pipeline(const Joins& joins, Scratch& scratch, Blocks& blocks, Seen seen = {})
      : steps_(joins.steps),
        tables_(joins.tables),
        layout_(joins.layout),
        scratch_(scratch),
        blocks_(blocks),
        block_(blocks.list.back().get()),
        seen_(seen.relations),
        shown_(seen.shown) {
    scratch_.fit(steps_.size(), tables_.size(), layout_);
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
            __builtin_prefetch(tables_[t].address(rows[(row + kEmitAhead) * width + t]));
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
    index.probe(keys, 0, count, [&](std::size_t row, Matches matches) {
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
    const std::size_t runs =
        layout_.runs(numbers, scratch_.cursors.data(), scratch_.kept.data(), scratch_.runs.data());
    block_->runs(scratch_.runs.data(), runs);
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
          std::vector<RowLayout::Cursor> cursors(tables_.size());
          std::vector<RowLayout::Kept> kept(layout_.segments());
          std::vector<std::string_view> runs(layout_.columns());
          const std::size_t begin = p * kResultRowsPerPiece;
          index.each(index.part(matches, begin, std::min(begin + kResultRowsPerPiece, count)),
                     [&](RowNumber number) {
                       numbers[width] = number;
                       block->runs(runs.data(), layout_.runs(numbers.data(), cursors.data(),
                                                             kept.data(), runs.data()));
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
  Scratch scratch;
  scratch.fit(0, tables.size(), layout);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t at = 0; at < seen.numbers.size(); at += tables.size()) {
    const std::size_t runs = layout.runs(&seen.numbers[at], scratch.cursors.data(),
                                         scratch.kept.data(), scratch.runs.data());
    std::vector<std::string>& row = rows.emplace_back(1);
    for (std::size_t r = 0; r < runs; ++r) {
      if (r > 0) row.emplace_back();
      for (const char c : scratch.runs[r]) {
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

// A chain's joins as the pipeline takes them: each join's step, where
// each column of the result comes from, and where each column of the
// relations on the way but the last does.
struct ChainLayout {
  std::vector<Step> steps;
  std::vector<Origin> origins;
  std::vector<std::vector<Origin>> on_the_way;
};

// Translates the plan, made from the headers alone, into the tables the
// pipeline reads: table 0 the first, table s + 1 the one join s indexes.
ChainLayout lay_out_chain(const tabla& first, const std::vector<PlannedJoin>& plan) {
  ChainLayout chain;
  chain.steps.resize(plan.size());
  for (std::size_t column = 0; column < first.oszlopok; ++column)
    chain.origins.push_back({0, column});
  for (std::size_t s = 0; s < plan.size(); ++s) {
    for (std::size_t column : plan[s].first_columns)
      chain.steps[s].key.push_back(chain.origins[column]);
    chain.steps[s].index_columns = plan[s].second_columns;
    std::vector<Origin> next;
    for (const Source& source : plan[s].sources)
      next.push_back(source.from_second ? Origin{s + 1, source.column}
                                        : chain.origins[source.column]);
    chain.origins = std::move(next);
    if (s + 1 < plan.size()) chain.on_the_way.push_back(chain.origins);
  }
  return chain;
}

// Every table after the first indexed, and what that tells of the result:
// the rows of a result pass the joins at a rate of as many matches as each
// index has rows for a key.
struct Indexed {
  std::vector<MemoryAccount::Held> held;  // each index's draw
  std::vector<TableRows> rows;            // every table's, the first's first
  double fan_out = 1;                     // result rows a row of the first table gives, about
  double row_bytes = 0;                   // bytes of a result row, about: its tables' rows'
};

// Builds each step's index; each draws from the memory account what it
// takes at most while it is built, and keeps what it holds once it is.
Indexed index_tables(const std::vector<const tabla*>& tables, std::vector<Step>& steps,
                     Progress* progress) {
  MemoryAccount& account = MemoryAccount::current();
  const auto average_row = [](const tabla& table) {
    return static_cast<double>(table.adat.size()) /
           static_cast<double>(std::max<std::size_t>(table.data_rows(), 1));
  };
  Indexed indexed;
  indexed.rows.emplace_back(*tables.front());
  indexed.row_bytes = average_row(*tables.front());
  for (std::size_t t = 1; t < tables.size(); ++t) {
    Step& step = steps[t - 1];
    if (progress) progress->indexing(t + 1, tables.size());
    MemoryAccount::Held& held =
        indexed.held.emplace_back(account, RowIndex::most_bytes(*tables[t]));
    step.index = std::make_unique<RowIndex>(*tables[t], step.index_columns);
    held.set(step.index->bytes());
    indexed.rows.push_back(step.index->rows());
    indexed.fan_out *= std::max(step.index->rows_per_key(), 1.0);
    indexed.row_bytes += average_row(*tables[t]);
  }
  return indexed;
}

// The pieces the first table's rows are joined in: the rows a piece takes,
// and the result's bytes it makes, about.
struct PieceSize {
  std::size_t rows;
  double bytes;
};

// Under a small budget the pieces are made smaller, down to a block of rows
// or kLeastPieceBytes each, so that the account has room for the pieces of
// every core.
PieceSize size_pieces(const Indexed& indexed, const MemoryAccount& account) {
  std::size_t rows = indexed.fan_out >= kResultRowsPerPiece
                         ? 1
                         : static_cast<std::size_t>(kResultRowsPerPiece / indexed.fan_out);
  // A hot key's matches are laid out apart.
  const double bytes_a_row =
      std::min(indexed.fan_out, double{kResultRowsPerPiece}) * indexed.row_bytes;
  const double block = std::max(static_cast<double>(account.block_bytes()), kLeastPieceBytes);
  const double room_each =
      static_cast<double>(account.available()) / static_cast<double>(kPiecesAhead * thread_count());
  if (rows > 1 && static_cast<double>(rows) * bytes_a_row > room_each)
    rows = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::max(room_each, block) / bytes_a_row));
  return {rows, std::max(block, static_cast<double>(rows) * bytes_a_row)};
}

// The first table's rows, a piece at a time, by their numbers: each row's
// offset in its text, found on the thread that joins the piece, a piece of
// the text sized from the rows' average length.
class FirstRows {
 public:
  FirstRows(const tabla& first, std::size_t piece) : first_(first) {
    const std::size_t row_bytes =
        std::max<std::size_t>(first.adat.size() / std::max<std::size_t>(first.data_rows(), 1), 1);
    texts_ = cut_rows(first.adat, first.adat.size() / (piece * row_bytes) + 1);
  }

  std::size_t pieces() const { return texts_.size(); }

  // Replaces `numbers` with the numbers of piece p's rows.
  void numbers(std::size_t p, std::vector<RowNumber>& numbers) const {
    numbers.clear();
    each_row(texts_[p], [&](const char* row) { numbers.push_back(row - first_.adat.data()); });
  }

 private:
  const tabla& first_;
  std::vector<std::string_view> texts_;
};

// Adds the rows of the relations on the way that a piece gave behind those
// of the pieces before it, keeping the numbers of the first `kept` rows of
// each.
void gather(std::vector<SeenRows>& seen, const std::vector<SeenRows>& more, std::size_t kept) {
  for (std::size_t s = 0; s < more.size(); ++s) {
    seen[s].count += more[s].count;
    const std::size_t width = s + 2;
    const std::size_t room = kept * width - seen[s].numbers.size();
    const std::vector<RowNumber>& numbers = more[s].numbers;
    seen[s].numbers.insert(seen[s].numbers.end(), numbers.begin(),
                           numbers.begin() + std::min(room, numbers.size()));
  }
}

// Tells `steps` the relations on the way that `seen` gathered: the first
// rows of each but the last as their cells' texts, and every one's first
// rows by their numbers.
void tell(ChainSteps& steps, std::vector<SeenRows>& seen, const ChainLayout& chain,
          const std::vector<TableRows>& rows) {
  steps.relations.clear();
  steps.made.clear();
  for (std::size_t s = 0; s < seen.size(); ++s) {
    const std::size_t width = s + 2;
    if (s < chain.on_the_way.size()) {
      SeenRows shown = {seen[s].count, {}};
      shown.numbers.assign(
          seen[s].numbers.begin(),
          seen[s].numbers.begin() + std::min(seen[s].numbers.size(), steps.shown * width));
      steps.relations.push_back({seen[s].count, texts_of(shown, chain.on_the_way[s],
                                                         {rows.begin(), rows.begin() + width})});
    }
    seen[s].numbers.resize(std::min(seen[s].numbers.size(), steps.numbered * width));
    steps.made.push_back({seen[s].count, std::move(seen[s].numbers)});
  }
  steps.seen = true;
}

// Joins the tables left to right and hands the result to `sink`: lays the
// chain out from the headers alone, indexes every table after the first,
// and takes the first table's rows through the joins a piece at a time on
// every core, handing the pieces' blocks to the sink in order.
void join_tables(const std::vector<const tabla*>& tables, RowSink& sink, Progress* progress,
                 ChainSteps* seen_steps) {
  const tabla& first = *tables.front();
  const std::vector<PlannedJoin> plan = plan_chain(tables);
  ChainLayout chain = lay_out_chain(first, plan);
  sink.header(plan.empty() ? first.header_texts()
                           : std::vector<std::string_view>(plan.back().header.begin(),
                                                           plan.back().header.end()));
  for (const tabla* table : tables)
    if (table->data_rows() == 0) return;

  const Indexed indexed = index_tables(tables, chain.steps, progress);
  MemoryAccount& account = MemoryAccount::current();
  const PieceSize piece = size_pieces(indexed, account);
  // As many workers start as the account can give the pieces each makes
  // ahead.
  const ThreadLimit threads(
      account.threads_for(kPiecesAhead * static_cast<std::size_t>(piece.bytes), thread_count()));
  if (progress) progress->joining(tables.size(), first.data_rows());
  const RowLayout layout(chain.origins, indexed.rows);
  const Joins joins{chain.steps, indexed.rows, layout};
  const FirstRows first_rows(first, piece.rows);

  // Buffers are used again from one piece to the next, so that their
  // memory is not asked for, and faulted in, anew each time.
  ScratchPool<Scratch> scratches;
  ScratchPool<std::vector<RowNumber>> number_buffers;
  const std::size_t kept_numbers =
      seen_steps ? std::max(seen_steps->shown, seen_steps->numbered) : 0;
  const auto make = [&](std::size_t p) -> Joined {
    const auto numbers = number_buffers.lease();
    first_rows.numbers(p, *numbers);
    Blocks blocks(sink);
    std::vector<SeenRows> seen(seen_steps ? plan.size() : 0);
    Pipeline(joins, *scratches.lease(), blocks, {seen_steps ? &seen : nullptr, kept_numbers})
        .run(0, numbers->data(), numbers->size());
    return {std::move(blocks.list), numbers->size(), std::move(seen)};
  };
  std::vector<SeenRows> seen(plan.size());
  ordered_parallel(first_rows.pieces(), make, [&](Joined joined) {
    for (std::unique_ptr<RowSink::Block>& block : joined.blocks) sink.add(std::move(block));
    if (progress) progress->joined(joined.rows);
    gather(seen, joined.seen, kept_numbers);
  });
  if (seen_steps) tell(*seen_steps, seen, chain, indexed.rows);
}

}  // namespace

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
