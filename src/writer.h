#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tabla.h"

// The column definition of a header text: the blank between name and type
// put back. A text ending in 't' ends in the type int; otherwise the blank
// goes in front of the last 'c' after the first byte. Texts that fit neither
// form come out unchanged.
std::string column_definition(std::string_view header_text);

// Writes the output file: an empty line, the input's bytes and one line end,
// then the natural join of `inputs` (left to right) as the relation named
// result, each row written as the join finds it. Returns false if the file
// cannot be opened or a write fails.
bool kiir(std::string_view input, const char* output_path, const std::vector<tabla>& inputs);
