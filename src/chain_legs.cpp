#include "chain_legs.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "file_join.h"
#include "join.h"
#include "leg_sinks.h"
#include "memory_account.h"
#include "os.h"
#include "parallel.h"
#include "progress.h"
#include "row_index.h"
#include "spill_files.h"

namespace {

// The least share of the budget a thread of a join through files works
// with: fewer threads where the budget is smaller. What a thread holds is
// sized from its share (`Sizes`), but some of it has a floor: the blocks
// of formatted rows are a megabyte at least.
constexpr std::size_t kLeastShare = std::size_t{2} << 20;

// The tables of a leg of joins made in one pass: the rows joined before
// it, which are the first table's or the rows of the file the leg
// before wrote, read as a table's rows are read from the input; and the
// tables it joins in.
class PassTables {
 public:
  PassTables(const std::vector<tabla>& inputs, const std::vector<PlannedJoin>& plan,
             std::size_t first_join, const JoinLeg& leg, const RowLines& so_far)
      : tables_{&inputs.front()} {
    if (so_far.file) {
      mapped_ = std::make_unique<os::MappedFile>(so_far.file->file());
      if (!mapped_->is_mapped()) throw std::bad_alloc();
      const std::vector<std::string>& header = plan[first_join - 1].header;
      so_far_.set_header({header.begin(), header.end()});
      so_far_.set_rows(mapped_->bytes(), so_far.rows);
      tables_.front() = &so_far_;
    }
    for (std::size_t t = first_join + 1; t <= first_join + leg.joins; ++t)
      tables_.push_back(&inputs[t]);
  }

  const std::vector<const tabla*>& tables() const { return tables_; }

 private:
  std::unique_ptr<os::MappedFile> mapped_;
  tabla so_far_;
  std::vector<const tabla*> tables_;
};

// A chain joined leg by leg: the tables, the plan, and the rows joined so
// far, which are the first table's, then each leg's result.
class Legs {
 public:
  Legs(const std::vector<tabla>& inputs, const std::vector<PlannedJoin>& plan, std::size_t budget,
       SpillPlace& place, Progress* progress)
      : inputs_(inputs),
        plan_(plan),
        budget_(budget),
        place_(place),
        progress_(progress),
        so_far_columns_(inputs.front().oszlopok) {}

  // Makes join s, through files, handing its rows to `out`.
  void through_files(std::size_t s, RowSink& out) {
    std::optional<os::MappedFile> lines;
    if (so_far_.file) {
      lines.emplace(so_far_.file->file());
      if (!lines->is_mapped()) throw std::bad_alloc();
    }
    const Rows first = lines ? Rows(lines->bytes(), so_far_columns_) : Rows(inputs_.front());
    // The join holds what the budget has left (its pieces, partitions,
    // chunks and buffers are sized from that share) until it merges: its
    // merge keeps a quarter, and the blocks of rows it lays out draw
    // from the rest themselves.
    MemoryAccount& account = MemoryAccount::current();
    MemoryAccount::Held share(account, std::min(budget_, account.left()));
    // Each thread works with a share of kLeastShare at least, or its
    // share of the rows where they are fewer: on many cores a small
    // budget takes fewer threads. Shares under a megabyte are left be
    // (what a thread holds of so few rows is less than its floors).
    const std::size_t held =
        std::min((first.bytes() + inputs_[s + 1].adat.size()) / thread_count(), kLeastShare);
    const ThreadLimit threads(held < (std::size_t{1} << 20) ? thread_count()
                                                            : share.bytes() / held);
    if (progress_) progress_->spilling(s + 1, plan_.size());
    const FileJoin join(plan_[s], inputs_[s + 1], so_far_columns_, share.bytes(), place_);
    out.header({plan_[s].header.begin(), plan_[s].header.end()});
    join_through_files(join, first, out, progress_, share);
  }

  // Makes the joins of `leg`, from join s on, in one pass, handing their
  // rows to `out`.
  void in_one_pass(std::size_t s, const JoinLeg& leg, RowSink& out) {
    if (progress_) progress_->leg(s + 1, plan_.size());
    const PassTables pass(inputs_, plan_, s, leg, so_far_);
    join_chain(pass.tables(), out, progress_);
  }

  // The rows of `next`, the result of the joins up to join `made`, are
  // the rows joined so far from now on.
  void go_on(RowLines next, std::size_t made) {
    next.file->finish();
    so_far_ = std::move(next);
    so_far_columns_ = plan_[made - 1].sources.size();
  }
  std::size_t rows_so_far() const { return so_far_.rows; }

 private:
  const std::vector<tabla>& inputs_;
  const std::vector<PlannedJoin>& plan_;
  std::size_t budget_;
  SpillPlace& place_;
  Progress* progress_;
  RowLines so_far_;
  std::size_t so_far_columns_;
};

}  // namespace

std::size_t fixed_bytes() {
  return (std::size_t{8} << 20) + thread_count() * (std::size_t{1} << 20);
}

// What decides is the budget, and where the input's text is read through
// the system's cache, that cache: wherever an index fits, its join is
// faster in one pass than through files, as the join through files writes
// both sides' partitions and its groups and reads them again; a smaller
// table, whose index fits a cache already, gains less still from partitions.

std::vector<JoinLeg> place_joins(const std::vector<tabla>& tables, const JoinPlace& place) {
  std::vector<JoinLeg> legs;
  // What the held input and the indexes of the open leg take, and the
  // texts of its indexed tables.
  std::size_t memory = 0;
  std::size_t texts = 0;
  const auto fits = [&](std::size_t more, std::size_t beside) {
    return beside <= place.budget && more <= place.budget - beside;
  };
  // A probe reads the indexed tables' texts anywhere. Read through the
  // system's cache, they must stay there, in what the process's memory
  // limit leaves beside the leg's memory and the fixed costs of its
  // threads; the pages read once (the probing rows, the output) take the
  // rest, so the texts have about half. Otherwise each probe may read
  // from the disk, again and again.
  const auto stays_cached = [&](std::size_t leg_texts, std::size_t leg_memory) {
    if (!place.text_in_cache || place.memory_limit == 0) return true;
    const std::size_t beside = leg_memory + fixed_bytes();
    return place.memory_limit > beside && leg_texts <= (place.memory_limit - beside) / 2;
  };
  for (std::size_t t = 1; t < tables.size(); ++t) {
    const std::size_t index = RowIndex::most_bytes(tables[t]);
    const std::size_t text = tables[t].adat.size();
    if (!legs.empty() && !legs.back().through_files && fits(index, memory) &&
        stays_cached(texts + text, memory + index)) {
      ++legs.back().joins;
      memory += index;
      texts += text;
    } else if (fits(index, place.held_bytes) && stays_cached(text, place.held_bytes + index)) {
      legs.push_back({1, false});
      memory = place.held_bytes + index;
      texts = text;
    } else {
      legs.push_back({1, true});
    }
  }
  return legs;
}

bool in_one_pass(const std::vector<JoinLeg>& legs) {
  return legs.empty() || (legs.size() == 1 && !legs.front().through_files);
}

void join_in_legs(const std::vector<tabla>& inputs, RowSink& sink, const std::vector<JoinLeg>& legs,
                  const JoinPlace& place, Progress* progress, ChainSteps* steps) {
  if (in_one_pass(legs)) {
    join_chain(inputs, sink, progress, steps);
    return;
  }
  std::vector<const tabla*> tables;
  for (const tabla& table : inputs) tables.push_back(&table);
  const std::vector<PlannedJoin> plan = plan_chain(tables);
  sink.header({plan.back().header.begin(), plan.back().header.end()});
  for (const tabla& table : inputs)
    if (table.data_rows() == 0) return;

  SpillPlace files(place.folder(), place.cached);
  Legs chain(inputs, plan, place.budget, files, progress);
  std::size_t s = 0;  // joins made
  for (const JoinLeg& leg : legs) {
    // The last leg's rows go to the sink, the others' to the next leg's file.
    const bool last = s + leg.joins == plan.size();
    RowLines next;
    std::unique_ptr<RowSink> out;
    if (last) {
      out = std::make_unique<RowsOnly>(sink);
    } else {
      next.file = std::make_unique<Spill>(files, std::size_t{1} << 20);
      out = std::make_unique<LinesSink>(next);
    }
    if (leg.through_files)
      chain.through_files(s, *out);
    else
      chain.in_one_pass(s, leg, *out);
    if (last) return;
    out.reset();
    s += leg.joins;
    chain.go_on(std::move(next), s);
    // No row joined so far: none joins on.
    if (chain.rows_so_far() == 0) return;
  }
}
