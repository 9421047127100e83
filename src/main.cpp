// natjoin INPUT OUTPUT: reads the query and the relations of INPUT, joins
// them left to right and writes OUTPUT: a copy of INPUT and the result.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "join.h"
#include "os.h"
#include "progress.h"
#include "reader.h"
#include "tabla.h"
#include "text_form.h"
#include "writer.h"

namespace {

// Tells the user, waits for one byte that is not white space on standard
// input (or its end), and ends the process.
[[noreturn]] void fail(const char* message, int status) {
  os::write(os::Stream::kOutput, message);
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && is_white_space(static_cast<unsigned char>(c)));
  std::exit(status);
}

void fail_incomplete() { fail("A bemeneti fajl hianyos vagy hibas!", 3); }

void print_line(std::string_view text) {
  os::write(os::Stream::kOutput, std::string(text) + std::string(os::line_end));
}

// Answers --version and --help, given alone; returns false for anything else.
bool told_about_itself(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "--version" && args[0] != "--help")) return false;
  print_line("natjoin " NATJOIN_VERSION);
  if (args[0] == "--help") {
    for (const char* line : {
             "",
             "usage: natjoin INPUT OUTPUT",
             "",
             "Reads the query and the relations of INPUT, joins them left to right on the",
             "columns whose name and type agree, and writes OUTPUT: a copy of INPUT followed",
             "by the joined relation, named result. The relation names are listed here.",
             "",
             "  NATJOIN_THREADS=N  work on N threads (one per core by default)",
             "  --version          print the version",
             "  --help             print this text",
         })
      print_line(line);
  }
  return true;
}

int run(int argc, char** argv) {
  const auto started = Progress::Clock::now();
  const std::vector<std::string> args = os::arguments(argc, argv);
  if (told_about_itself(args)) return 0;
  if (args.size() < 2) fail("Hianyzo parameter vagy nulla hosszu blokk", 1);
  const std::string& input_path = args[0];
  const std::string& output_path = args[1];

  // A file that another program shortens while it is read is as unreadable
  // as a missing one: what was read is no longer the file.
  BigVector<char> bytes;
  if (os::read_file(input_path, bytes) != os::ReadResult::kRead)
    fail("A megadott bemeneti fajlt nem talalom!", 2);
  if (os::same_file(input_path, output_path)) fail("A bemeneti es a kimeneti fajl ugyanaz!", 2);
  if (!os::empty_for_output(output_path)) fail("A kimeneti fajlt nem talalom!", 2);

  // The text as UTF-8 (or the file's plain bytes), whatever form it was
  // saved in; the output goes back into that form.
  TextForm form;
  switch (decode_text(bytes, form)) {
    case DecodeResult::kText:
      break;
    case DecodeResult::kNotText:
      fail("A bemeneti fajl nem szovegfajl!", 3);
    case DecodeResult::kBroken:
      fail_incomplete();
  }
  Input in(std::move(bytes));
  const std::optional<std::vector<std::string>> nevek = beolvas(in);
  if (!nevek) fail_incomplete();
  print_line("");
  for (const std::string& name : *nevek) print_line(name);
  print_line("");

  // A person at a terminal sees how far a long run has got; the line is
  // gone before any message.
  Progress progress(started);
  std::optional<std::vector<tabla>> inputs =
      read_tables(in, nevek->size(), &progress, /*rows_as_text=*/true);
  if (!inputs) {
    progress.stop();
    fail_incomplete();
  }

  os::OutputFile output(output_path);
  TextFormSink encoded(output, form);
  CountedSink counted(encoded, progress);
  kiir(in.bytes(), counted);
  ResultWriter result(counted);
  join_chain(std::move(*inputs), result, &progress);
  progress.finishing();
  const bool written = output.commit();
  progress.stop();
  if (!written) fail("A kimeneti fajl irasa nem sikerult!", 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    fail("Nincs eleg memoria!", 4);
  }
}
