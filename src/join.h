#pragma once

#include <cstddef>
#include <vector>

#include "tabla.h"

// The common column pairs of the last kozattr call, written by kozattr and
// read by join: pair p joins column kozm1[p] of the first table with column
// kozm2[p] of the second. reset_join_state() empties both.
extern std::vector<std::size_t> kozm1;
extern std::vector<std::size_t> kozm2;
void reset_join_state();

// Records every pair of equal header texts of the two tables in kozm1 and
// kozm2, ordered by the first table's column, then the second's; returns the
// number of pairs.
std::size_t kozattr(const tabla& first, const tabla& second);

// Replaces `target` with the natural join of `first` and `second`: the rows
// of `first` in order, each followed by its matching rows of `second` in
// order, with the two column lists merged by header text.
void join(const tabla& first, const tabla& second, tabla& target);

// Joins the tables left to right, the latest result always the first
// operand, and returns the final result. A single table is joined with the
// unit (no columns, one empty row), which leaves it as it is.
tabla join_chain(const std::vector<tabla>& inputs);
