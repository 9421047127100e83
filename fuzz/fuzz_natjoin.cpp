// Runs the whole job on the fuzzer's bytes as the input file: its text form
// (a byte-order mark, UTF-16), the query, the tables, the join chain and the
// output in the input's form, all in memory and on one thread.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "join.h"
#include "reader.h"
#include "text_form.h"
#include "thread_pool.h"
#include "writer.h"

namespace {

// Counts the output's bytes and keeps none of them.
class Discard : public ByteSink {
 public:
  void write(std::string_view bytes) override { size += bytes.size(); }
  std::size_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_thread_count(1);
  reset_reader_state();
  reset_join_state();
  BigVector<char> bytes;
  bytes.append(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  TextForm form;
  if (decode_text(bytes, form) != DecodeResult::kText) return 0;
  Input in(std::move(bytes));
  const auto nevek = beolvas(in);
  if (!nevek) return 0;
  auto inputs = read_tables(in, nevek->size(), nullptr, /*rows_as_text=*/true);
  if (!inputs) return 0;
  // A few short tables without common columns already multiply into more
  // cells than a fuzzing run can afford to write; such inputs are read but
  // not joined. The product of the row counts bounds the result's rows, and
  // twenty thousand cells are ample for every path of the join and the
  // writer while keeping the run fast.
  double rows = 1;
  double columns = 0;
  for (const tabla& table : *inputs) {
    rows *= static_cast<double>(table.data_rows() + 1);
    columns += static_cast<double>(table.oszlopok);
  }
  if (rows * columns > 2e4) return 0;
  Discard discarded;
  TextFormSink out(discarded, form);
  kiir(in.bytes(), out);
  ResultWriter result(out);
  join_chain(std::move(*inputs), result);
  return 0;
}
