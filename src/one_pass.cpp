#include <algorithm>
#include <optional>
#include <utility>

#include "chain_rows.h"
#include "join.h"
#include "memory_account.h"
#include "parallel.h"
#include "pipeline.h"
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
// The blocks a piece of the first table's rows go to, in order, as the
// pipeline's output: one, and after a hot key's matches, which have blocks
// of their own, one more. While the piece is the one the output waits for
// (OutputTurn::first), the blocks done go to the sink at once, from the
// piece's own thread: a hot key's matches are then never held whole.
class Blocks {
 public:
  static constexpr bool kGathers = true;
  static constexpr bool kSplitsHot = true;

  Blocks(RowSink& sink, const Joins& joins) : sink_(sink), joins_(joins) {
    list_.push_back(sink.block());
    block_ = list_.back().get();
  }

  void row(const RowNumber* numbers, Scratch& scratch) {
    const std::span<const std::string_view> runs = scratch.runs_of(joins_.layout, numbers);
    block_->runs(runs.data(), runs.size());
  }

  bool hot(std::size_t matches) const { return matches >= kHotMatches; }

  // Lays out the result rows of a row of the last join's probing side
  // (`width` numbers at `mine`) and its many `matches` into blocks of their
  // own, on every core, then goes on in a new block.
  void lay_out_hot(const RowIndex& index, const RowNumber* mine, std::size_t width,
                   const Matches& matches) {
    const std::size_t count = RowIndex::count(matches);
    const std::size_t parts = (count + kResultRowsPerPiece - 1) / kResultRowsPerPiece;
    if (OutputTurn::first()) hand_on();
    const OwnWorkers own;
    ordered_parallel(
        parts,
        [&](std::size_t p) {
          std::unique_ptr<RowSink::Block> block = sink_.block();
          std::vector<RowNumber> numbers(mine, mine + width);
          numbers.push_back(0);  // the match's
          RowRuns runs(joins_.layout);
          const std::size_t begin = p * kResultRowsPerPiece;
          index.each(index.part(matches, begin, std::min(begin + kResultRowsPerPiece, count)),
                     [&](RowNumber number) {
                       numbers[width] = number;
                       const std::span<const std::string_view> row = runs.of(numbers.data());
                       block->runs(row.data(), row.size());
                     });
          return block;
        },
        [&](std::unique_ptr<RowSink::Block> block) { add(std::move(block)); });
    list_.push_back(sink_.block());
    block_ = list_.back().get();
  }

  // The blocks made, in order.
  std::vector<std::unique_ptr<RowSink::Block>> take() { return std::move(list_); }

 private:
  // Adds a block done behind the others, or hands them all to the sink.
  void add(std::unique_ptr<RowSink::Block> block) {
    list_.push_back(std::move(block));
    if (OutputTurn::first()) hand_on();
  }
  void hand_on() {
    for (std::unique_ptr<RowSink::Block>& done : list_) sink_.add(std::move(done));
    list_.clear();
  }

  RowSink& sink_;
  const Joins& joins_;
  std::vector<std::unique_ptr<RowSink::Block>> list_;
  RowSink::Block* block_;  // the last of list_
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
    for (const Origin& source : plan[s].sources)
      next.push_back(source.table == 1 ? Origin{s + 1, source.column}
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

// Builds the index of `table` by `columns`, which `held` draws for from
// `account`: what it takes at most while it is built, and the memory each
// thread that builds it works in, then what it holds once it is. As many
// threads build it as the account has that memory for; a worker's thread
// builds it alone.
std::unique_ptr<RowIndex> build_index(const tabla& table, const std::vector<std::size_t>& columns,
                                      MemoryAccount& account, MemoryAccount::Held& held) {
  held = MemoryAccount::Held(account, RowIndex::most_bytes(table));
  const std::size_t each = RowIndex::working_bytes(table.data_rows());
  const bool on_worker = os::thread_flag();
  const std::size_t threads =
      on_worker ? 1
                : account.threads_for(each, std::min(thread_count(), RowIndex::regions_for(table)));
  held.set(held.bytes() + threads * each);
  std::unique_ptr<RowIndex> index;
  {
    std::optional<ThreadLimit> limit;
    if (!on_worker) limit.emplace(threads);
    index = std::make_unique<RowIndex>(table, columns);
  }
  held.set(index->bytes());
  return index;
}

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
    MemoryAccount::Held& held = indexed.held.emplace_back();
    step.index = build_index(*tables[t], step.index_columns, account, held);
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
    Blocks blocks(sink, joins);
    std::vector<SeenRows> seen(seen_steps ? plan.size() : 0);
    Pipeline<Blocks>(joins, *scratches.lease(), blocks,
                     {seen_steps ? &seen : nullptr, kept_numbers})
        .run(0, numbers->data(), numbers->size());
    return {blocks.take(), numbers->size(), std::move(seen)};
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
