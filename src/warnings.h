#pragma once

// What the input format allows but a person rarely means, for a learner to
// see beside the result: white space inside a row, a row with too few or
// too many values, a value that does not fit its column's type, a query
// name that is not the relation's, a query whose ')' is missing, a column
// named twice, a common column that the merge writes twice. Finding them
// changes nothing a run does.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "join.h"
#include "tabla.h"
#include "text_form.h"

struct Warning {
  Place place;
  std::string what;  // one sentence
};

// The first `most` slips in `text`, the decoded input, in the order of their
// places. `nevek` is its query as beolvas read it; `tables` (rows kept as
// text) and `header_starts` (the offset of each table's header) are what
// read_tables gave, or empty where the tables could not be read. Without
// `with_rows`, only the query and the headers are looked over.
std::vector<Warning> find_warnings(std::string_view text, const std::vector<std::string>& nevek,
                                   const std::vector<tabla>& tables,
                                   const std::vector<std::size_t>& header_starts, std::size_t most,
                                   bool with_rows = true);

// A relation's name as its header gives it: the text from `start` up to the
// first '(', without white space.
std::string relation_name(std::string_view text, std::size_t start);

// Why the merge of join `j` of `plan` (the joins of `tables`, left to right)
// never meets the two copies of its common pair `pair`: the input whose
// header causes it, by its position in `tables`, and either that it names
// the column twice, or the two columns that it lists out of ascending order
// of header text (`before` ahead of `after`), as header texts.
struct OutOfOrder {
  std::size_t table;
  bool twice;
  std::string before;
  std::string after;
};
OutOfOrder out_of_order(const std::vector<const tabla*>& tables,
                        const std::vector<PlannedJoin>& plan, std::size_t j, std::size_t pair);

// The sentence that tells of common pair `pair` of join `j` of `plan`,
// written twice, naming the relations by `names`.
std::string written_twice(const std::vector<const tabla*>& tables,
                          const std::vector<PlannedJoin>& plan, std::size_t j, std::size_t pair,
                          const std::vector<std::string>& names);

// Whether a run tells its warnings on standard error: NATJOIN_WARNINGS=1
// says always, NATJOIN_WARNINGS=0 never, and otherwise where standard error
// is a terminal.
bool warnings_wanted();

// The first `most` warnings of an input read from `path`, as compilers
// write theirs: "natjoin: PATH:LINE:COLUMN: warning: WHAT", each with its
// line end. The other arguments are find_warnings's. Of an input past
// kRowsLookedOver (warnings.cpp), a file no person typed, only the headers
// are looked over: its rows would cost as much as the join.
std::string warning_lines(const std::string& path, std::string_view text,
                          const std::vector<std::string>& nevek, const std::vector<tabla>& tables,
                          const std::vector<std::size_t>& header_starts, std::size_t most = 20);
