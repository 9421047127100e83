// natjoin INPUT OUTPUT: reads the query and the relations of INPUT, joins
// them left to right and writes OUTPUT: a copy of INPUT and the result.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "join.h"
#include "output_file.h"
#include "progress.h"
#include "reader.h"
#include "tabla.h"
#include "writer.h"

namespace {

// Tells the user, waits for one byte that is not white space on standard
// input (or its end), and ends the process.
[[noreturn]] void fail(const char* message, int status) {
  std::fputs(message, stdout);
  std::fflush(stdout);
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && is_white_space(static_cast<unsigned char>(c)));
  std::exit(status);
}

void fail_incomplete() { fail("A bemeneti fajl hianyos vagy hibas!", 3); }

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool same_file(const char* a, const char* b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

int run(int argc, char** argv) {
  const auto started = Progress::Clock::now();
  if (argc < 3) fail("Hianyzo parameter vagy nulla hosszu blokk", 1);
  const char* input_path = argv[1];
  const char* output_path = argv[2];

  std::optional<Input> in = Input::load(input_path);
  if (!in) fail("A megadott bemeneti fajlt nem talalom!", 2);
  if (same_file(input_path, output_path)) fail("A bemeneti es a kimeneti fajl ugyanaz!", 2);
  // Opening the output here proves it writable and empties it; the stream
  // stays open, unused, until the process ends.
  std::FILE* output_check = std::fopen(output_path, "w");
  if (output_check == nullptr) fail("A kimeneti fajlt nem talalom!", 2);

  const std::optional<std::vector<std::string>> nevek = beolvas(*in);
  if (!nevek) fail_incomplete();
  print_line("");
  for (const std::string& name : *nevek) print_line(name);
  print_line("");

  // A person at a terminal sees how far a long run has got; the line is
  // gone before any message.
  Progress progress(STDERR_FILENO, started);
  std::optional<std::vector<tabla>> inputs =
      read_tables(*in, nevek->size(), &progress, /*rows_as_text=*/true);
  if (!inputs) {
    progress.stop();
    fail_incomplete();
  }

  OutputFile output(output_path);
  CountedSink counted(output, progress);
  kiir(in->bytes(), counted);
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
