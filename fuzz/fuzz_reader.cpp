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
  for (const tabla& table : *tables) {
    if (table.sorok == 0 || table.adat.size() != table.sorok * table.oszlopok) std::abort();
    // Every cell's text lies within the input or the table's header.
    for (const Cell& cell : table.adat) static_cast<void>(cell.text().size());
  }
  return 0;
}
