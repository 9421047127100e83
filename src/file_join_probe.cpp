#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "file_join.h"
#include "parallel.h"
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

// The groups of a part of a piece of probing keys: the rows without
// matches in front of the first group, which the part cannot number on
// its own, are `lead`, and the ones behind the last (or all of them,
// where none match) `tail`. Its marks are its checkpoints, as far as
// the part can tell them.
struct Probed {
  struct Mark {
    bool after_group;    // whether a group of the part comes before it
    std::size_t heads;   // bytes of `heads` in front of it
    std::size_t bodies;  // bytes of `bodies` in front of it
    std::size_t base;    // the part's row behind the group before it
  };
  std::string heads;  // but the first one's count of rows in front
  std::string bodies;
  std::optional<std::size_t> lead;
  std::size_t tail;
  std::size_t rows;
  std::vector<Mark> marks;
};

// Looks the probing keys of `piece` up in `index`, on every core, and
// writes a group for each with matches to `results`, in order: the cells
// of each match that the joined row takes from the table, a line a
// match; and the checkpoints of its rows. `probing` says how far the
// section has got. The piece is cut between lines; each thread splits
// its part's keys itself.
void probe(const FileJoin& join, const RowIndex& index, std::string_view piece, Results& results,
           Probing& probing) {
  std::vector<std::string_view> parts;
  std::vector<std::size_t> first_rows;  // of each part, in the partition
  for (const char *at = piece.data(), *const end = piece.data() + piece.size(); at < end;) {
    const char* cut = std::min(at + kProbeBytes, end);
    while (cut < end && cut[-1] != '\n') ++cut;
    first_rows.push_back(parts.empty() ? probing.rows
                                       : first_rows.back() +
                                             static_cast<std::size_t>(std::count(
                                                 parts.back().begin(), parts.back().end(), '\n')));
    parts.emplace_back(at, static_cast<std::size_t>(cut - at));
    at = cut;
  }
  const std::size_t columns = join.key_columns.size();
  const std::size_t width = std::max<std::size_t>(columns, 1);
  ScratchPool<tabla> key_buffers;
  ordered_parallel(
      parts.size(),
      [&](std::size_t p) {
        const auto keys = key_buffers.lease();
        keys->oszlopok = columns;
        keys->sorok = 1;
        keys->adat.clear();
        keys->adat.resize(width);  // row 0, the header's place, stays empty
        const std::string_view part = parts[p];
        for (const char* at = part.data(); at < part.data() + part.size(); ++keys->sorok) {
          keys->adat.resize_for_overwrite((keys->sorok + 1) * width);
          at = split_row(at, &keys->adat[keys->sorok * width], columns) + 1;
        }
        const std::vector<TableRows> tables{index.rows()};
        const RowLayout layout(join.matched_origins, tables);
        std::vector<RowLayout::Cursor> cursors(tables.size());
        std::vector<RowLayout::Kept> kept(layout.segments());
        std::vector<std::string_view> runs(layout.columns());
        Probed probed;
        probed.rows = keys->sorok - 1;
        std::string& out = probed.bodies;
        std::size_t next = 1;  // the row behind the last with matches
        // Marks the checkpoints of the part's rows in front of `row`
        // (counted from 1): rows of the partition a multiple of
        // kCheckpointRows.
        const std::size_t first_mark = (kCheckpointRows - first_rows[p] % kCheckpointRows) %
                                       kCheckpointRows;  // of the part's rows, from 0
        const auto mark_until = [&](std::size_t row) {
          for (std::size_t at = first_mark + probed.marks.size() * kCheckpointRows; at < row - 1;
               at += kCheckpointRows)
            probed.marks.push_back(
                {probed.lead.has_value(), probed.heads.size(), out.size(), next - 1});
        };
        index.probe(Key{*keys, join.key_columns}, 1, keys->sorok,
                    [&](std::size_t row, Matches matches) {
                      mark_until(row + 1);
                      if (probed.lead)
                        put_number(probed.heads, row - next);
                      else
                        probed.lead = row - next;
                      const std::size_t at = out.size();
                      index.each(matches, [&](RowNumber number) {
                        const std::size_t count =
                            layout.runs(&number, cursors.data(), kept.data(), runs.data());
                        append_runs(out, runs.data(), count);
                        out += '\n';
                      });
                      put_number(probed.heads, out.size() - at);
                      next = row + 1;
                    });
        mark_until(keys->sorok);
        probed.tail = keys->sorok - next;
        return probed;
      },
      [&](const Probed& probed) {
        // The heads' file holds the first group's count of rows in front
        // ahead of the part's heads.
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
        results.checkpoints.write({reinterpret_cast<const char*>(checkpoints.data()),
                                   checkpoints.size() * sizeof(Checkpoint)});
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
      });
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
    rows.unsplit = chunk;
    rows.unsplit_rows = static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    const RowIndex index(rows, join.plan.second_columns);
    Section& section = sections.emplace_back();
    section.heads_file = &results.heads.file();
    section.begin = results.heads.size();
    section.bodies_file = &results.bodies.file();
    section.bodies = results.bodies.size();
    section.checkpoints_file = &results.checkpoints.file();
    section.checkpoints = results.checkpoints.size();
    Probing probing;
    for (const std::string_view piece : pieces) probe(join, index, piece, results, probing);
    section.end = results.heads.size();
    section.checkpoints_end = results.checkpoints.size();
  }
}
