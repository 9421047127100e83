// Feeds the fuzzer's bytes to the reader alone: the query and every table
// the query names, with the tables checked against the reader's promises,
// and the rows read the same with and without a survey.
// Without the join behind it, inputs can be far longer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel.h"
#include "reader.h"

namespace {

// Each table's rows: where they lie and how many there are; empty if the
// input cannot be read.
std::vector<std::pair<std::size_t, std::size_t>> rows_of(Input& in) {
  reset_reader_state();
  std::vector<std::pair<std::size_t, std::size_t>> rows;
  const auto nevek = beolvas(in);
  if (!nevek) return rows;
  const auto tables = read_tables(in, nevek->size());
  if (!tables) return rows;
  for (const tabla& table : *tables)
    rows.emplace_back(table.adat.data() - in.bytes().data(), table.data_rows());
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_thread_count(1);
  // Read from a survey of the text, in pieces of a few bytes, the rows are
  // where and as many as the reader finds them on its own.
  const std::string padded = std::string(reinterpret_cast<const char*>(data), size) + "\n";
  const std::string_view text(padded.data(), size);
  Input plain(text, Input::Borrowed{});
  const auto expected = rows_of(plain);
  TextSurvey survey(text, 7);
  for (std::size_t p = 0; p < survey.pieces(); ++p) survey.survey(p);
  Input surveyed(text, Input::Borrowed{}, &survey);
  if (rows_of(surveyed) != expected) std::abort();

  reset_reader_state();
  Input in(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto nevek = beolvas(in);
  if (!nevek) return 0;
  const auto tables = read_tables(in, nevek->size());
  if (!tables) return 0;
  const std::string_view bytes = in.bytes();
  for (const tabla& table : *tables) {
    // The rows lie within the input, and as many as the table counts.
    if (table.oszlopok == 0) std::abort();
    if (!table.adat.empty() &&
        (table.adat.data() < bytes.data() ||
         table.adat.data() + table.adat.size() > bytes.data() + bytes.size()))
      std::abort();
    const TableCells cells(table);
    if (cells.rows() != table.data_rows()) std::abort();
    // Every cell's text lies within the input or the table's header.
    for (std::size_t c = 0; c < table.oszlopok; ++c) static_cast<void>(table.header(c).size());
    for (std::size_t r = 0; r < cells.rows(); ++r)
      for (std::size_t c = 0; c < table.oszlopok; ++c)
        static_cast<void>(cells.cell(r, c).text().size());
  }
  return 0;
}
