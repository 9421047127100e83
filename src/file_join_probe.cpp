#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "file_join.h"
#include "parallel.h"
#include "pipeline.h"
#include "row_index.h"
#include "writer.h"

namespace {

// Text of probing rows a thread takes at a time.
constexpr std::size_t kProbeBytes = 1 << 18;

// How far the probes of a section have got: the probing rows of the
// partition so far, and of those, the ones behind its last group.
struct Probing {
  std::size_t rows = 0;
  std::size_t unmatched = 0;
};

// The groups of a part of a piece of probing keys, its rows counted from 1:
// the rows without matches in front of the first group, which the part
// cannot number on its own, are `lead`, and the ones behind the last (or
// all of them, where none match) `tail`. Its marks are its checkpoints, as
// far as the part can tell them.
struct Probed {
  struct Mark {
    bool after_group;    // whether a group of the part comes before it
    std::size_t heads;   // bytes of `heads` in front of it
    std::size_t bodies;  // bytes of `bodies` in front of it
    std::size_t base;    // the part's row behind the group before it
  };
  // The part's first row is row `first_row` of the partition.
  explicit Probed(std::size_t first_row)
      : first_mark((kCheckpointRows - first_row % kCheckpointRows) % kCheckpointRows) {}

  // Marks the checkpoints of the part's rows in front of `row`: rows of the
  // partition a multiple of kCheckpointRows.
  void mark_until(std::size_t row) {
    for (std::size_t at = first_mark + marks.size() * kCheckpointRows; at < row - 1;
         at += kCheckpointRows)
      marks.push_back({lead.has_value(), heads.size(), bodies.size(), next - 1});
  }
  // Starts the group of `row`, whose body follows in `bodies`.
  void open(std::size_t row) {
    mark_until(row + 1);
    if (lead)
      put_number(heads, row - next);
    else
      lead = row - next;
    body = bodies.size();
  }
  void close(std::size_t row) {
    put_number(heads, bodies.size() - body);
    next = row + 1;
  }
  // Ends the part, of `rows` rows.
  void finish(std::size_t part_rows) {
    mark_until(part_rows + 1);
    tail = part_rows + 1 - next;
    rows = part_rows;
  }

  std::string heads;  // but the first one's count of rows in front
  std::string bodies;
  std::optional<std::size_t> lead;
  std::size_t tail = 0;
  std::size_t rows = 0;
  std::vector<Mark> marks;

 private:
  std::size_t first_mark;  // of the part's rows, from 0
  std::size_t next = 1;    // the row behind the last with matches
  std::size_t body = 0;    // where the open group's body starts
};

// Cuts `piece` between lines into parts a thread takes at a time, and
// gives each part's first row in the partition, the first `first_row`.
void cut_parts(std::string_view piece, std::size_t first_row, std::vector<std::string_view>& parts,
               std::vector<std::size_t>& first_rows) {
  for (const char *at = piece.data(), *const end = piece.data() + piece.size(); at < end;) {
    const char* cut = std::min(at + kProbeBytes, end);
    while (cut < end && cut[-1] != '\n') ++cut;
    first_rows.push_back(parts.empty() ? first_row
                                       : first_rows.back() +
                                             static_cast<std::size_t>(std::count(
                                                 parts.back().begin(), parts.back().end(), '\n')));
    parts.emplace_back(at, static_cast<std::size_t>(cut - at));
    at = cut;
  }
}

// The pipeline's output in a partition's probe: the matches of each
// probing key as a group in `probed`, the cells of a match that the joined
// row takes from the table, a line a match.
class Groups {
 public:
  static constexpr bool kGathers = false;
  static constexpr bool kSplitsHot = false;

  Groups(const RowLayout& layout, Probed& probed) : layout_(layout), probed_(probed) {}

  // The part's rows are counted from 1.
  void open(std::size_t key) { probed_.open(key + 1); }
  void row(const RowNumber* numbers, Scratch& scratch) {
    const std::span<const std::string_view> runs = scratch.runs_of(layout_, numbers);
    append_runs(probed_.bodies, runs.data(), runs.size());
    probed_.bodies += '\n';
  }
  void close(std::size_t key) { probed_.close(key + 1); }

 private:
  const RowLayout& layout_;
  Probed& probed_;
};

// The numbers of the probing keys in `part`, a line a key, in `text`.
void number_lines(std::string_view text, std::string_view part, std::vector<RowNumber>& numbers) {
  numbers.clear();
  for (const char *at = part.data(), *const end = at + part.size(); at < end; ++at) {
    numbers.push_back(static_cast<RowNumber>(at - text.data()));
    while (at < end && *at != '\n') ++at;
  }
}

// Looks the probing keys numbered `keys` up in the join's index and gives a
// group for each with matches.
Probed probe_part(const Joins& joins, const std::vector<RowNumber>& keys, Scratch& scratch,
                  std::size_t first_row) {
  Probed probed(first_row);
  Groups groups(joins.layout, probed);
  Pipeline<Groups>(joins, scratch, groups).run(0, keys.data(), keys.size());
  probed.finish(keys.size());
  return probed;
}

// Writes a part's groups and checkpoints to `results`, behind the parts
// before it, of which `probing` says how far they got. The heads' file
// holds the first group's count of rows in front ahead of the part's heads.
void write_part(const Probed& probed, Results& results, Probing& probing) {
  const std::size_t heads = results.heads.size();
  const std::size_t bodies = results.bodies.size();
  const std::size_t lead = probed.lead ? number_length(probing.unmatched + *probed.lead) : 0;
  std::vector<Checkpoint> checkpoints;
  for (const Probed::Mark& mark : probed.marks) {
    if (mark.after_group)
      checkpoints.push_back(
          {heads + lead + mark.heads, bodies + mark.bodies, probing.rows + mark.base});
    else
      checkpoints.push_back({heads, bodies, probing.rows - probing.unmatched});
  }
  results.checkpoints.write(
      {reinterpret_cast<const char*>(checkpoints.data()), checkpoints.size() * sizeof(Checkpoint)});
  if (probed.lead) {
    std::string skipped;
    put_number(skipped, probing.unmatched + *probed.lead);
    results.heads.write(skipped);
    results.heads.write(probed.heads);
    results.bodies.write(probed.bodies);
    probing.unmatched = 0;
  }
  probing.unmatched += probed.tail;
  probing.rows += probed.rows;
}

// Looks the probing keys of `piece` (of the text `keys`) up in the join's
// index, a part on each core, and writes their groups to `results` in
// order. `probing` says how far the section has got.
void probe(const Joins& joins, std::string_view keys, std::string_view piece, Results& results,
           Probing& probing) {
  std::vector<std::string_view> parts;
  std::vector<std::size_t> first_rows;  // of each part, in the partition
  cut_parts(piece, probing.rows, parts, first_rows);
  ScratchPool<Scratch> scratches;
  ScratchPool<std::vector<RowNumber>> number_buffers;
  ordered_parallel(
      parts.size(),
      [&](std::size_t p) {
        const auto numbers = number_buffers.lease();
        number_lines(keys, parts[p], *numbers);
        return probe_part(joins, *numbers, *scratches.lease(), first_rows[p]);
      },
      [&](const Probed& probed) { write_part(probed, results, probing); });
}

}  // namespace

void join_partition(const FileJoin& join, const os::TempFile& keys, const os::TempFile& second,
                    Results& results, std::vector<Section>& sections) {
  const os::MappedFile second_rows(second);
  const os::MappedFile probing_keys(keys);
  if (!second_rows.is_mapped() || !probing_keys.is_mapped()) throw std::bad_alloc();
  const std::vector<std::string_view> pieces = cut_lines(probing_keys.bytes(), join.sizes.probe);
  tabla rows;
  rows.set_header(join.second.header_texts());
  for (const std::string_view chunk : cut_lines(second_rows.bytes(), join.sizes.chunk)) {
    rows.set_rows(chunk, static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n')));
    std::vector<Step> steps(1);
    for (std::size_t p = 0; p < join.key_columns.size(); ++p) steps[0].key.push_back({0, p});
    steps[0].index_columns = join.plan.second_columns;
    steps[0].index =
        std::make_unique<RowIndex>(rows, join.plan.second_columns, 1, join.sizes.part_bits);
    const std::vector<TableRows> tables{TableRows(probing_keys.bytes(), join.key_columns.size()),
                                        steps[0].index->rows()};
    const RowLayout layout(join.matched_origins, tables);
    const Joins joins{steps, tables, layout};
    Section& section = sections.emplace_back();
    section.heads = {&results.heads.file(), results.heads.size(), 0};
    section.bodies = {&results.bodies.file(), results.bodies.size(), 0};
    section.checkpoints = {&results.checkpoints.file(), results.checkpoints.size(), 0};
    Probing probing;
    for (const std::string_view piece : pieces)
      probe(joins, probing_keys.bytes(), piece, results, probing);
    section.heads.end = results.heads.size();
    section.bodies.end = results.bodies.size();
    section.checkpoints.end = results.checkpoints.size();
  }
}
