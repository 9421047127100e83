// The run of natjoin: the command line, the checks and their messages, and
// the order of the phases.

#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "budget.h"
#include "job.h"
#include "join.h"
#include "memory_account.h"
#include "os.h"
#include "progress.h"
#include "reader.h"
#include "spill_files.h"
#include "tabla.h"
#include "text_form.h"
#include "warnings.h"
#include "writer.h"

namespace {

const char* const kInputNotFound = "A megadott bemeneti fajlt nem talalom!";

// Tells the user, waits for one byte that is not white space on standard
// input (or its end), and ends the process; or, where another thread ends
// it already (a lost input), leaves that to it.
[[noreturn]] void fail(const char* message, int status) {
  if (!os::claim_exit()) os::wait_for_exit();
  os::write(os::Stream::kOutput, message);
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && is_white_space(static_cast<unsigned char>(c)));
  std::exit(status);
}

[[noreturn]] void fail_incomplete() { fail("A bemeneti fajl hianyos vagy hibas!", 3); }

// Says on standard error where the input is faulty, as compilers do.
void tell_where(const std::string& path, Place place, const std::string& what) {
  os::write(os::Stream::kError, "natjoin: " + path + ":" + std::to_string(place.line) + ":" +
                                    std::to_string(place.column) + ": " + what +
                                    std::string(os::line_end));
}

// The input changed under the run: another program shortened or rewrote
// it. A mapped input reads as zeros behind the cut in the page where the
// system cut it, so a fault found there is the change, not the file's.
[[noreturn]] void fail_changed_input() { fail(kInputNotFound, 2); }

[[noreturn]] void fail_faulty(const std::string& path, InputText& input, const Fault& fault) {
  if (input.changed()) fail_changed_input();
  tell_where(path, place_of(input.input().bytes(), fault.offset), fault.what);
  fail_incomplete();
}

// Where a join too large for memory puts its temporary files: NATJOIN_TEMP
// where it is set; otherwise the output's folder, which has room for the
// output's own new file, or the system's folder for temporary files where
// the output's takes no file (a device such as /dev/null).
std::string spill_folder(const std::string& output_path) {
  const char* set = std::getenv("NATJOIN_TEMP");
  if (set != nullptr && *set != '\0') return set;
  std::string folder = os::folder_of(output_path);
  if (!os::TempFile(folder).is_open()) folder = os::temp_folder();
  return folder;
}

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
             "  NATJOIN_MEMORY=S   use about S of memory (512M, 4G; by default half of what",
             "                     the machine or the process's control group allows);",
             "                     a larger join goes through temporary files",
             "  NATJOIN_TEMP=DIR   make those files in DIR (by default the output's folder)",
             "  NATJOIN_WARNINGS=1 tell what the input allows but is rarely meant, on standard",
             "                     error (0: never; by default where it is a terminal)",
             "  --version          print the version",
             "  --help             print this text",
         })
      print_line(line);
  }
  return true;
}

// The output's new file, dropped unless it is committed.
using OpenOutput = std::unique_ptr<Output>;

// What a run is given: the command line's input and output, the memory it
// may use, and whoever watches it (or none).
struct RunSetup {
  const std::string& input_path;
  const std::string& output_path;
  std::size_t budget;
  RunObserver* observer;
};

// The input's text, decoded and checked, with its form. Ends the run with a
// message where the input cannot be taken or is no text; `progress` is
// shown the bytes read and checked, and stopped before any message.
void take_input(const RunSetup& setup, InputText& input, Progress& progress) {
  const std::string& input_path = setup.input_path;
  const std::string& output_path = setup.output_path;
  const FolderChoice folder = [&] { return spill_folder(output_path); };
  const InputText::Taken taken = input.take(input_path, setup.budget / 2, folder, &progress);
  const char* problem = nullptr;
  if (taken == InputText::Taken::kUnreadable) {
    problem = kInputNotFound;
  } else if (os::same_file(input_path, output_path)) {
    problem = "A bemeneti es a kimeneti fajl ugyanaz!";
  } else if (!os::empty_for_output(output_path)) {
    problem = "A kimeneti fajlt nem talalom!";
  } else if (taken == InputText::Taken::kSpoolFailed) {
    problem = "A kimeneti fajl irasa nem sikerult!";
  }
  if (problem != nullptr) {
    progress.stop();
    fail(problem, 2);
  }

  DecodeResult decoded = input.decode(folder, &progress);
  if (input.spool_failed()) {
    progress.stop();
    fail("A kimeneti fajl irasa nem sikerult!", 2);
  }
  if (decoded == DecodeResult::kText && !input.held()) decoded = input.check(&progress);
  progress.stop();
  if (decoded != DecodeResult::kText) {
    if (input.changed()) fail_changed_input();
    const TextFault fault = input.fault();
    tell_where(input_path, fault.place, fault.what);
    if (decoded == DecodeResult::kNotText) fail("A bemeneti fajl nem szovegfajl!", 3);
    fail_incomplete();
  }
}

// The relations the input's query names, and the offset behind the query.
struct Query {
  std::vector<std::string> nevek;
  std::size_t end;
};

// Reads the query and lists its relations' names between empty lines. Ends
// the run with a message where the query is faulty.
Query read_query(const RunSetup& setup, InputText& input) {
  Input& in = input.input();
  Fault fault;
  std::optional<std::vector<std::string>> nevek = beolvas(in, &fault);
  if (!nevek) fail_faulty(setup.input_path, input, fault);
  const Query query{std::move(*nevek), in.position()};
  print_line("");
  for (const std::string& name : query.nevek) print_line(name);
  print_line("");
  return query;
}

// Reads the query's relations into `tables`, shows the observer what was
// read, and tells the warnings on standard error. Ends the run with a
// message where a relation is faulty; `progress` is stopped before any
// line is told.
void read_relations(const RunSetup& setup, InputText& input, const Query& query, Progress& progress,
                    std::vector<tabla>& tables) {
  Input& in = input.input();
  RunObserver* const observer = setup.observer;
  Fault fault;
  std::vector<std::size_t> header_starts;
  // What the format allows but a person rarely means, as compilers warn.
  const bool warn = !observer && warnings_wanted();
  std::optional<std::vector<tabla>> read = read_tables(in, query.nevek.size(), &progress, &fault,
                                                       observer || warn ? &header_starts : nullptr);
  if (read) tables = std::move(*read);
  if (observer)
    observer->read({in, query.nevek, query.end, read ? &tables : nullptr, header_starts});
  if (warn) {
    const std::string lines =
        warning_lines(setup.input_path, in.bytes(), query.nevek, tables, header_starts);
    if (!lines.empty()) progress.stop();
    os::write(os::Stream::kError, lines);
  }
  if (!read) {
    progress.stop();
    fail_faulty(setup.input_path, input, fault);
  }
}

// Writes the copy of the input and the join of `tables` behind it, and
// commits the output. Ends the run with a message where the input changed
// or the output could not be written.
void join_into_output(const RunSetup& setup, InputText& input, const std::vector<tabla>& tables,
                      Progress& progress) {
  RunObserver* const observer = setup.observer;
  const JoinPlace place{setup.budget,
                        input.held_bytes(),
                        [&] { return spill_folder(setup.output_path); },
                        cache_room(setup.budget),
                        !input.held(),
                        os::memory_limit().value_or(0)};
  // What does not fit in memory goes to the disk as it is written.
  OpenOutput output = std::make_unique<Output>(setup.output_path, input.form(),
                                               !input.held() || goes_through_files(tables, place));
  bool written = false;
  {
    CountedSink counted(output->sink(), progress);
    // The copy of the input goes out while the join gets under way. Where
    // the system's cache has less room than the input, the join's reads
    // of it keep near the copy (CopyFirst's lead).
    const std::string_view bytes = input.input().bytes();
    const std::size_t lead = !input.held() && bytes.size() > place.cached ? place.cached / 2 : 0;
    CopyFirst copy(bytes, counted, os::line_end, lead);
    ResultWriter result(copy);
    bool joined = true;
    try {
      join_relations(tables, result, place, &progress, observer ? observer->steps() : nullptr);
    } catch (const SpillFailed&) {
      joined = false;
    }
    if (joined && observer) observer->joined();
    copy.finish();
    progress.finishing();
    if (joined && !input.changed()) written = output->commit();
    output.reset();
  }
  progress.stop();
  if (input.changed()) fail_changed_input();
  if (!written) fail("A kimeneti fajl irasa nem sikerult!", 2);
}

int run(int argc, char** argv, RunObserver* observer) {
  const auto started = Progress::Clock::now();
  const std::vector<std::string> args = os::arguments(argc, argv);
  if (told_about_itself(args)) return 0;
  if (args.size() < 2) fail("Hianyzo parameter vagy nulla hosszu blokk", 1);
  const RunSetup setup{args[0], args[1], memory_budget(), observer};
  // Everything that grows with the input, the result or the threads draws
  // from this account.
  MemoryAccount account(setup.budget);
  const MemoryAccount::Use use(account);
  // An input shortened while it is mapped is one that is no longer there.
  os::end_on_lost_input(kInputNotFound, 2);
  // Room for a join through temporary files' open files, made before any
  // thread starts.
  os::reserve_open_files(most_open_files());
  const std::function<void()> stepped = [observer] {
    if (observer) observer->progressed();
  };

  InputText input;
  {
    // A line of its own while the input is taken: it is erased before the
    // relations' names are listed.
    Progress taking(started, stepped);
    take_input(setup, input, taking);
  }
  const MemoryAccount::Held held_input(account, input.held_bytes());
  const Query query = read_query(setup, input);
  // A person at a terminal sees how far a long run has got; the line is
  // gone before any message.
  Progress progress(started, stepped);
  std::vector<tabla> tables;
  read_relations(setup, input, query, progress, tables);
  join_into_output(setup, input, tables, progress);
  return 0;
}

}  // namespace

int run_natjoin(int argc, char** argv, RunObserver* observer) {
  try {
    return run(argc, argv, observer);
  } catch (const std::bad_alloc&) {
    fail("Nincs eleg memoria!", 4);
  }
}
