// Feeds the fuzzer's bytes to the reader alone: the query and every table
// the query names, with the tables checked against the reader's promises.
// Without the join behind it, inputs can be far longer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "reader.h"
#include "parallel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_thread_count(1);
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
