#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "file_join.h"
#include "parallel.h"

namespace {

// The partition of each probing row, from the order file mapped.
struct Order {
  const unsigned char* bytes;
  bool two;  // bytes a row
  std::size_t operator()(std::size_t row) const {
    return two ? bytes[2 * row] | std::size_t{bytes[2 * row + 1]} << 8 : bytes[row];
  }
};

// A stretch of a mapped file that a reader goes through once, front to
// back, read in ahead of it and let go behind it. Read one page a fault,
// as they are, the pages would keep every thread waiting on the disk
// where the files were written behind; kept once read, the pages taken
// in ahead would be the ones a memory cap pushes out first.
class ReadOnce {
 public:
  ReadOnce(const os::MappedFile& file, std::size_t begin, std::size_t end)
      : file_(&file), gone_(begin), before_(begin), came_(begin), asked_(begin), end_(end) {}

  // The reader has come to `at`: what it went over since it last came,
  // which it may still have to read, and as far again past `at` are
  // read in.
  void came_to(std::size_t at) {
    const std::size_t soon = std::min(end_, at + (at - came_));
    if (soon > asked_) {
      file_->read_soon(std::max(asked_, came_), soon);
      asked_ = soon;
    }
    before_ = std::exchange(came_, at);
  }

  // The reader goes back no further than where it had come before it
  // last came: the pages in front of that go.
  void let_go() {
    if (before_ <= gone_) return;
    file_->done_with(gone_, before_);
    gone_ = before_;
  }

 private:
  const os::MappedFile* file_;
  std::size_t gone_;    // let go up to here
  std::size_t before_;  // where the reader had come before it last came
  std::size_t came_;    // where it last came
  std::size_t asked_;   // read in, or asked for, up to here
  std::size_t end_;     // of the stretch
};

// Where the merge reads a section's heads: the next group's, the row of
// the partition it is for (counted from 0 in the partition's order), and
// where its body lies.
struct Front {
  const char* at;
  const char* end;
  std::size_t body;
  std::size_t length;
  std::size_t due;
  // Reads the head of the group behind the one for `row`'s predecessor.
  void next(std::size_t row) {
    body += length;
    if (at == end) {
      due = SIZE_MAX;
      return;
    }
    due = row + take_number(at);
    length = take_number(at);
  }
};

// The sections, numbered partition by partition, with their files
// mapped, for every piece of the merge to start its fronts from and read
// its bodies in.
class Fronts {
 public:
  // The bodies' rows are of `columns` cells.
  Fronts(const std::vector<std::vector<Section>>& sections, std::size_t columns)
      : columns_(columns) {
    for (const std::vector<Section>& part : sections) {
      first_.push_back(all_.size());
      for (const Section& section : part) {
        all_.push_back(&section);
        heads_maps_.push_back(&mapped(*section.heads.file));
        heads_.push_back(heads_maps_.back()->bytes().data());
        checkpoints_maps_.push_back(&mapped(*section.checkpoints.file));
        checkpoints_.push_back(checkpoints_maps_.back()->bytes().data());
        const os::MappedFile& bodies = mapped(*section.bodies.file);
        std::size_t b = 0;
        while (b < bodies_maps_.size() && bodies_maps_[b] != &bodies) ++b;
        if (b == bodies_maps_.size()) {
          bodies_maps_.push_back(&bodies);
          bodies_.push_back(bodies.bytes());
        }
        bodies_of_.push_back(b);
      }
    }
    first_.push_back(all_.size());
  }

  // The sections of partition p are first(p) to first(p + 1), of all
  // count().
  std::size_t first(std::size_t p) const { return first_[p]; }
  std::size_t count() const { return all_.size(); }

  // Section s's front for the rows of its partition from `row` on.
  Front start(std::size_t s, std::size_t row) const {
    const Section& section = *all_[s];
    Checkpoint from;
    std::memcpy(&from, checkpoints_[s] + checkpoint_at(s, row), sizeof from);
    Front front{heads_[s] + from.head, heads_[s] + section.heads.end, from.body, 0, 0};
    front.next(from.base);
    while (front.due < row) front.next(front.due + 1);
    return front;
  }

  // The file of bodies that section s's bodies lie in, numbered, and
  // the file's rows: their text, and how to read them.
  std::size_t bodies_of(std::size_t s) const { return bodies_of_[s]; }
  std::string_view bodies(std::size_t b) const { return bodies_[b]; }
  TableRows bodies_rows(std::size_t b) const { return TableRows(bodies_[b], columns_); }
  std::size_t bodies_files() const { return bodies_.size(); }

  // Section s's heads and bodies, each read once by the fronts, and
  // where front `f` of it has come to in its heads.
  ReadOnce heads_once(std::size_t s) const {
    return {*heads_maps_[s], all_[s]->heads.begin, all_[s]->heads.end};
  }
  ReadOnce bodies_once(std::size_t s) const {
    return {*bodies_maps_[bodies_of_[s]], all_[s]->bodies.begin, all_[s]->bodies.end};
  }
  std::size_t heads_at(std::size_t s, const Front& f) const {
    return static_cast<std::size_t>(f.at - heads_[s]);
  }
  // Its checkpoints, read once by the pieces' starts, and where in their
  // file the one lies that a front for the rows from `row` on starts from.
  ReadOnce checkpoints_once(std::size_t s) const {
    return {*checkpoints_maps_[s], all_[s]->checkpoints.begin, all_[s]->checkpoints.end};
  }
  std::size_t checkpoint_at(std::size_t s, std::size_t row) const {
    const FilePart& checkpoints = all_[s]->checkpoints;
    // Every partition with a section has a row, and so a checkpoint.
    const std::size_t count = (checkpoints.end - checkpoints.begin) / sizeof(Checkpoint);
    return checkpoints.begin + std::min(row / kCheckpointRows, count - 1) * sizeof(Checkpoint);
  }

 private:
  const os::MappedFile& mapped(const os::TempFile& file) {
    std::size_t map = 0;
    while (map < files_.size() && files_[map] != &file) ++map;
    if (map == files_.size()) {
      files_.push_back(&file);
      maps_.push_back(std::make_unique<os::MappedFile>(file));
      if (!maps_.back()->is_mapped()) throw std::bad_alloc();
      // Each piece reads a little of every section: read ahead, what
      // it does not read would take the place, under a memory cap, of
      // what the pieces after it read.
      maps_.back()->expect_random_reads();
    }
    return *maps_[map];
  }

  std::vector<const Section*> all_;
  std::vector<std::size_t> first_;
  // Each section's file of heads and of checkpoints, mapped, and their
  // bytes; each file of bodies, mapped, and its bytes.
  std::vector<const os::MappedFile*> heads_maps_;
  std::vector<const char*> heads_;
  std::vector<const os::MappedFile*> checkpoints_maps_;
  std::vector<const char*> checkpoints_;
  std::vector<std::size_t> bodies_of_;
  std::size_t columns_;  // of the bodies' rows
  std::vector<const os::MappedFile*> bodies_maps_;
  std::vector<std::string_view> bodies_;
  std::vector<const os::TempFile*> files_;
  std::vector<std::unique_ptr<os::MappedFile>> maps_;
};

// The matches of consecutive probing rows of one text, planned for
// laying out on any thread: each match's probing row and where its
// group's rows lie (a hot key's group may be cut between rows over
// several pieces).
struct PiecePlan {
  struct Match {
    RowNumber row;        // in `probing`
    std::size_t section;  // whose bodies file holds its rows
    std::size_t begin;    // of its rows in that file
    std::size_t end;
  };
  std::string_view probing;
  std::vector<Match> matches;
  std::size_t bytes = 0;  // of the matches' rows
  std::size_t most = 0;

  // Starts the piece anew for rows of `bytes` at most, enough for a
  // thread to lay out at once.
  void start(std::string_view text, std::size_t bytes_at_most) {
    probing = text;
    matches.clear();
    bytes = 0;
    most = bytes_at_most;
  }
  std::size_t room() const { return most > bytes ? most - bytes : 0; }
  void add(RowNumber row, std::size_t section, std::size_t begin, std::size_t end) {
    matches.push_back({row, section, begin, end});
    bytes += end - begin;
  }
  // A match takes about as much as 32 bytes of rows.
  bool full() const { return bytes >= most || matches.size() >= most / 32; }
};

// The pieces of the result planned for one piece of probing rows; kept
// from one piece to the next, so that their buffers are neither asked for
// nor faulted in anew.
struct PiecePlans {
  std::vector<PiecePlan> pieces;
  std::size_t used = 0;
  PiecePlan& next() {
    if (used == pieces.size()) pieces.emplace_back();
    return pieces[used++];
  }
};

// The place behind the row of `bodies` that holds the byte before `at`:
// the first at or after `at` that follows a '\n', or `end`.
std::size_t row_end(std::string_view bodies, std::size_t at, std::size_t end) {
  const void* line = std::memchr(bodies.data() + at - 1, '\n', end - (at - 1));
  return line == nullptr
             ? end
             : static_cast<std::size_t>(static_cast<const char*>(line) - bodies.data()) + 1;
}

// What every piece of the merge reads: the probing rows, the sections,
// and the partition of each probing row.
struct MergeReads {
  const Rows& first;
  const Fronts& sections;
  Order order_of;
};

// Where a piece of probing rows starts: its first probing row, and the
// rows of each partition in front of it.
struct PieceStart {
  std::size_t row = 0;
  std::vector<std::size_t> in_front;
};

// What a thread keeps while it plans a piece: a front for every section,
// and each partition's row that the piece's next row of it is.
struct PlanScratch {
  std::vector<Front> fronts;
  std::vector<std::size_t> in_part;
};

// Plans the groups of the probing rows of `text`, which starts at
// `start`, into pieces of the result, cutting a hot key's group between
// rows over as many pieces as it fills.
void place_groups(const FileJoin& join, const MergeReads& reads, const PieceStart& start,
                  std::string_view text, PlanScratch& scratch, PiecePlans& planned) {
  const Fronts& sections = reads.sections;
  std::vector<Front>& fronts = scratch.fronts;
  std::vector<std::size_t>& in_part = scratch.in_part;
  in_part = start.in_front;
  fronts.clear();
  for (std::size_t p = 0; p < join.sizes.parts; ++p)
    for (std::size_t s = sections.first(p); s < sections.first(p + 1); ++s)
      fronts.push_back(sections.start(s, in_part[p]));
  planned.used = 0;
  PiecePlan* piece = nullptr;
  std::size_t probing = start.row;
  reads.first.starts(text, [&](const char* row) {
    const std::size_t p = reads.order_of(probing++);
    const std::size_t at = in_part[p]++;
    for (std::size_t s = sections.first(p); s < sections.first(p + 1); ++s) {
      Front& front = fronts[s];
      if (front.due != at) continue;
      const std::size_t end = front.body + front.length;
      for (std::size_t begin = front.body; begin < end;) {
        if (piece == nullptr || piece->full()) {
          piece = &planned.next();
          piece->start(text, join.sizes.gathered);
        }
        const std::size_t cut = end - begin <= piece->room()
                                    ? end
                                    : row_end(sections.bodies(sections.bodies_of(s)),
                                              begin + std::max<std::size_t>(piece->room(), 1), end);
        piece->add(static_cast<RowNumber>(row - text.data()), s, begin, cut);
        begin = cut;
      }
      front.next(at + 1);
    }
  });
}

// Lays out the joined rows of `piece`: each probing row with the cells of
// each of its matches, as the one-pass join lays out a result row from its
// tables' rows, the probing rows' text and the file of bodies its match's
// group lies in.
std::unique_ptr<RowSink::Block> lay_out_piece(const FileJoin& join, const PiecePlan& piece,
                                              const Fronts& all, RowSink& out) {
  const TableRows probing(piece.probing, join.probing_columns);
  // A layout for each file of bodies, made as the piece first needs it.
  struct Layout {
    Layout(const std::vector<Origin>& origins, const TableRows& probing, const TableRows& bodies,
           std::string_view text)
        : tables{probing, bodies}, layout(origins, tables), runs(layout), text(text.data()) {}
    std::vector<TableRows> tables;
    RowLayout layout;
    RowRuns runs;
    const char* text;
  };
  std::vector<std::unique_ptr<Layout>> layouts(all.bodies_files());
  std::unique_ptr<RowSink::Block> rows = out.block();
  for (const PiecePlan::Match& match : piece.matches) {
    const std::size_t b = all.bodies_of(match.section);
    if (!layouts[b])
      layouts[b] =
          std::make_unique<Layout>(join.origins, probing, all.bodies_rows(b), all.bodies(b));
    Layout& layout = *layouts[b];
    const char* const end = layout.text + match.end;
    RowNumber numbers[] = {match.row, 0};
    for (const char* line = layout.text + match.begin; line < end; line = after_line(line, end)) {
      numbers[1] = static_cast<RowNumber>(line - layout.text);
      const std::span<const std::string_view> row = layout.runs.of(numbers);
      rows->runs(row.data(), row.size());
    }
  }
  return rows;
}

// The merge of the pieces of probing rows, as they were cut into
// partitions, a batch of a piece for each thread at a time, every step on
// every core. One call of ordered_parallel lays out a batch and hands it
// to the output, plans the next and counts the one after it, so that the
// output goes on while a batch is planned: a batch is planned once the one
// before it is counted, and laid out once planned.
class Merge {
 public:
  Merge(const FileJoin& join, const MergeReads& reads, const Rows::Pieces& texts,
        const std::vector<std::size_t>& piece_rows, std::size_t batch)
      : join_(join),
        reads_(reads),
        texts_(texts),
        piece_rows_(piece_rows),
        batch_(batch),
        part_rows_(batch),
        in_front_(join.sizes.parts, 0) {
    for (std::size_t slot = 0; slot < 2; ++slot) {
      starts_[slot].resize(batch);
      plans_[slot].resize(batch);
    }
  }

  // Step b lays out batch b - 2, plans batch b - 1 and counts batch b,
  // those of them that there are.
  void run(RowSink& out) {
    const std::size_t batches = (texts_.size() + batch_ - 1) / batch_;
    for (std::size_t b = 0; b < batches + 2; ++b) {
      step(b >= 2 ? b - 2 : kNone, b >= 1 && b - 1 < batches ? b - 1 : kNone,
           b < batches ? b : kNone, out);
    }
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;

  std::size_t pieces_of(std::size_t b) const {
    return b == kNone ? 0 : std::min(batch_, texts_.size() - b * batch_);
  }

  // Lays out batch `lay` and hands it to `out`, plans batch `plan` and
  // counts batch `count`, each where it is not kNone.
  void step(std::size_t lay, std::size_t plan, std::size_t count, RowSink& out) {
    std::vector<const PiecePlan*> planned;
    for (std::size_t t = 0; t < pieces_of(lay); ++t)
      for (std::size_t i = 0; i < plans_[lay % 2][t].used; ++i)
        planned.push_back(&plans_[lay % 2][t].pieces[i]);
    const std::size_t to_plan = pieces_of(plan);
    const std::size_t to_count = pieces_of(count);
    for (std::size_t t = 0; t < to_count; ++t) {
      starts_[count % 2][t].row = row_;
      row_ += piece_rows_.at(count * batch_ + t);
    }
    std::size_t taken = 0;
    ordered_parallel(
        planned.size() + to_plan + to_count,
        [&](std::size_t i) -> std::unique_ptr<RowSink::Block> {
          if (i < planned.size()) return lay_out_piece(join_, *planned[i], reads_.sections, out);
          i -= planned.size();
          if (i < to_plan) {
            plan_piece(plan, i);
          } else {
            count_piece(count, i - to_plan);
          }
          return nullptr;
        },
        [&](std::unique_ptr<RowSink::Block> block) {
          const std::size_t i = taken++;
          if (i < planned.size()) {
            out.add(std::move(block));
          } else if (i >= planned.size() + to_plan) {
            add_counted(count, i - planned.size() - to_plan);
          }
        });
    if (plan != kNone) read_ahead();
    if (lay != kNone) let_go();
  }

  // Plans the groups of piece t of batch b into pieces of the result.
  void plan_piece(std::size_t b, std::size_t t) {
    const auto scratch = scratch_.lease();
    place_groups(join_, reads_, starts_[b % 2][t], texts_[b * batch_ + t], *scratch,
                 plans_[b % 2][t]);
    if (t + 1 == pieces_of(b)) came_to_ = scratch->fronts;
  }

  // Counts the rows of each partition in piece t of batch b, from the
  // order file; then, in order, the rows of each partition in front of it.
  void count_piece(std::size_t b, std::size_t t) {
    std::vector<std::size_t>& rows = part_rows_[t];
    rows.assign(join_.sizes.parts, 0);
    const std::size_t first = starts_[b % 2][t].row;
    const std::size_t end = first + piece_rows_[b * batch_ + t];
    for (std::size_t r = first; r < end; ++r) ++rows[reads_.order_of(r)];
  }
  void add_counted(std::size_t b, std::size_t t) {
    starts_[b % 2][t].in_front = in_front_;
    for (std::size_t p = 0; p < join_.sizes.parts; ++p) in_front_[p] += part_rows_[t][p];
  }

  // Has what the next pieces will probably read of each section read in:
  // the checkpoints and heads that they are planned from, and the bodies
  // that they, and the pieces just planned, lay out. One thread asks, as
  // threads asking side by side wait for each other in the system.
  void read_ahead() {
    const Fronts& sections = reads_.sections;
    for (std::size_t s = once_.size(); s < sections.count(); ++s)
      once_.push_back(
          {sections.checkpoints_once(s), sections.heads_once(s), sections.bodies_once(s)});
    for (std::size_t p = 0; p < join_.sizes.parts; ++p) {
      for (std::size_t s = sections.first(p); s < sections.first(p + 1); ++s) {
        once_[s].checkpoints.came_to(sections.checkpoint_at(s, in_front_[p]));
        once_[s].heads.came_to(sections.heads_at(s, came_to_[s]));
        once_[s].bodies.came_to(came_to_[s].body);
      }
    }
  }

  // Lets go of what the pieces before those just laid out read of each
  // section. The next pieces start from the checkpoint in front of where
  // these ended, which lies behind where these began unless these took
  // fewer rows of a partition than lie between two checkpoints (its few
  // pages are then read in again).
  void let_go() {
    for (Once& once : once_) {
      once.checkpoints.let_go();
      once.heads.let_go();
      once.bodies.let_go();
    }
  }

  const FileJoin& join_;
  const MergeReads& reads_;
  const Rows::Pieces& texts_;
  const std::vector<std::size_t>& piece_rows_;
  const std::size_t batch_;  // pieces of probing rows in a batch
  // For each piece of two batches, one planned while the other is counted
  // or laid out (batch b in slot b % 2): where it starts and its plan.
  std::vector<PieceStart> starts_[2];
  std::vector<PiecePlans> plans_[2];
  std::vector<std::vector<std::size_t>> part_rows_;  // each counted piece's
  std::vector<std::size_t> in_front_;  // rows of each partition in front of the pieces to count
  std::size_t row_ = 0;                // probing rows in front of them
  std::vector<Front> came_to_;         // the last piece planned, at its end
  struct Once {
    ReadOnce checkpoints;
    ReadOnce heads;
    ReadOnce bodies;
  };
  std::vector<Once> once_;  // a section each
  ScratchPool<PlanScratch> scratch_;
};

}  // namespace

void merge_groups(const FileJoin& join, const Rows& first, const ProbingParts& probing,
                  const std::vector<std::vector<Section>>& sections, RowSink& out) {
  const Fronts fronts(sections, join.matched_origins.size());
  const os::MappedFile partitions(probing.order->file());
  if (!partitions.is_mapped()) throw std::bad_alloc();
  const MergeReads reads{first, fronts,
                         Order{reinterpret_cast<const unsigned char*>(partitions.bytes().data()),
                               join.sizes.parts > kPartsInAByte}};
  const Rows::Pieces texts = first.pieces(join.sizes.scatter);
  Merge(join, reads, texts, probing.piece_rows, thread_count()).run(out);
}
