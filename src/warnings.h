#pragma once

// What the input format allows but a person rarely means, for a learner to
// see beside the result: white space inside a row, a row with too few or
// too many values, a value that does not fit its column's type, a query
// name that is not the relation's, a query whose ')' is missing, a column
// named twice. Finding them changes nothing a run does.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tabla.h"
#include "text_form.h"

struct Warning {
  Place place;
  std::string what;  // one sentence
};

// The first `most` slips in `text`, the decoded input, in the order of their
// places. `nevek` is its query as beolvas read it; `tables` (rows kept as
// text) and `header_starts` (the offset of each table's header) are what
// read_tables gave, or empty where the tables could not be read.
std::vector<Warning> find_warnings(std::string_view text, const std::vector<std::string>& nevek,
                                   const std::vector<tabla>& tables,
                                   const std::vector<std::size_t>& header_starts, std::size_t most);
