// Runs the whole job on the fuzzer's bytes as the input file: its text form
// (a byte-order mark, UTF-16), the query, the tables, the slips the page
// warns of, the join chain and the output in the input's form, all in
// memory and on one thread. A chain is also joined through temporary files
// on a budget of a few bytes, which must give the same result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.h"
#include "join.h"
#include "os.h"
#include "parallel.h"
#include "reader.h"
#include "chain_legs.h"
#include "text_form.h"
#include "warnings.h"
#include "writer.h"

namespace {

class Keep : public ByteSink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  set_thread_count(1);
  reset_reader_state();
  reset_join_state();
  BigVector<char> bytes;
  bytes.append(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  InputText input(std::move(bytes));
  const FolderChoice folder = [] { return os::temp_folder(); };
  if (input.decode(folder) != DecodeResult::kText) return 0;
  Input& in = input.input();
  const auto nevek = beolvas(in);
  if (!nevek) return 0;
  std::vector<std::size_t> header_starts;
  auto inputs = read_tables(in, nevek->size(), nullptr, nullptr, &header_starts);
  // The slips the page tells of are looked for in whatever the reader took:
  // the query alone where the tables could not be read.
  const std::vector<tabla> none_read;
  find_warnings(in.bytes(), *nevek, inputs ? *inputs : none_read, header_starts, 1000);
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
  Keep kept;
  TextFormSink out(kept, input.form());
  kiir(in.bytes(), out);
  ResultWriter result(out);
  const JoinPlace in_memory{~std::size_t{0}, 0, folder};
  join_relations(*inputs, result, in_memory, nullptr);
  if (inputs->size() > 1) {
    Keep in_one_pass;
    ResultWriter one_pass(in_one_pass);
    join_relations(*inputs, one_pass, in_memory, nullptr);
    Keep through_files;
    ResultWriter spilled(through_files);
    join_relations(*inputs, spilled, {16, 0, folder}, nullptr);
    if (through_files.text != in_one_pass.text) __builtin_trap();
    // Each join in one pass of its own, probing with the rows the join
    // before wrote to a file; then the joins through files and in one pass
    // by turns.
    for (const bool alternate : {false, true}) {
      std::vector<JoinLeg> legs;
      for (std::size_t t = 1; t < inputs->size(); ++t)
        legs.push_back({1, alternate && t % 2 == 1});
      Keep placed;
      ResultWriter placed_result(placed);
      join_in_legs(*inputs, placed_result, legs, {16, 0, folder}, nullptr);
      if (placed.text != in_one_pass.text) __builtin_trap();
    }
  }
  return 0;
}
