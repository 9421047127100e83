// natjoin INPUT OUTPUT: reads the query and the relations of INPUT, joins
// them left to right and writes OUTPUT: a copy of INPUT and the result.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "budget.h"
#include "join.h"
#include "os.h"
#include "progress.h"
#include "reader.h"
#include "spill.h"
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

// Text of a mapped input checked and copied at a time.
constexpr std::size_t kCopyStretch = std::size_t{16} << 20;

[[noreturn]] void fail_incomplete() { fail("A bemeneti fajl hianyos vagy hibas!", 3); }

// Says on standard error where the input is faulty, as compilers do.
void tell_where(const std::string& path, Place place, const std::string& what) {
  os::write(os::Stream::kError, "natjoin: " + path + ":" + std::to_string(place.line) + ":" +
                                    std::to_string(place.column) + ": " + what +
                                    std::string(os::line_end));
}

[[noreturn]] void fail_faulty(const std::string& path, const Input& in, const Fault& fault) {
  tell_where(path, place_of(in.bytes(), fault.offset), fault.what);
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

// A temporary file that holds the input's text where it is too large for
// memory and its file cannot be mapped (a pipe), or is UTF-16, decoded.
class Spool : public ByteSink {
 public:
  explicit Spool(const std::string& folder) : file_(folder), failed_(!file_.is_open()) {}

  void write(std::string_view bytes) override { failed_ = failed_ || !file_.write(bytes); }
  bool failed() const { return failed_; }

  // The text written, mapped, with a line feed behind it; nothing if it
  // could not all be written.
  std::string_view map() {
    write("\n");
    if (failed_) return {};
    mapped_ = std::make_unique<os::MappedFile>(file_);
    if (!mapped_->is_mapped()) throw std::bad_alloc();
    return mapped_->bytes();
  }

 private:
  os::TempFile file_;
  bool failed_;
  std::unique_ptr<os::MappedFile> mapped_;
};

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

  // An input larger than the memory the run may use is mapped rather than
  // read: the system then keeps in memory only the pages being worked on.
  // A file that another program shortens or rewrites while it is read is as
  // unreadable as a missing one: what was read is no longer the file. One
  // that cannot be mapped (a pipe) goes into a temporary file instead, as
  // does UTF-16 once it is decoded, and is mapped from there.
  const std::size_t budget = memory_budget();
  const std::size_t room = budget / 2;
  auto mapped = std::make_unique<os::MappedFile>(input_path);
  if (!mapped->is_mapped() || mapped->bytes().size() <= room) mapped.reset();
  BigVector<char> bytes;
  std::unique_ptr<Spool> spool;
  std::string_view text;  // the text where it is not in `bytes`
  bool spool_failed = false;
  if (mapped) {
    text = mapped->bytes();
  } else {
    const os::Overflow overflow{room, [&](std::string_view piece) {
                                  if (!spool)
                                    spool = std::make_unique<Spool>(spill_folder(output_path));
                                  spool->write(piece);
                                  return !spool->failed();
                                }};
    switch (os::read_file(input_path, bytes, {}, &overflow)) {
      case os::ReadResult::kRead:
        break;
      case os::ReadResult::kOverflowed:
      case os::ReadResult::kOverflowFailed:
        text = spool->map();
        spool_failed = spool->failed();
        break;
      default:
        fail("A megadott bemeneti fajlt nem talalom!", 2);
    }
  }
  const bool held = !mapped && !spool;  // read into `bytes`
  if (os::same_file(input_path, output_path)) fail("A bemeneti es a kimeneti fajl ugyanaz!", 2);
  if (!os::empty_for_output(output_path)) fail("A kimeneti fajlt nem talalom!", 2);
  if (spool_failed) fail("A kimeneti fajl irasa nem sikerult!", 2);

  // The text as UTF-8 (or the file's plain bytes), whatever form it was
  // saved in; the output goes back into that form.
  TextForm form = TextForm::kBytes;
  DecodeResult decoded = DecodeResult::kText;
  if (held) {
    decoded = decode_text(bytes, form);
    text = {bytes.data(), bytes.size()};
  } else if (const std::optional<TextForm> found = form_in_place(text)) {
    form = *found;
  } else {
    auto utf8 = std::make_unique<Spool>(spill_folder(output_path));
    decoded = decode_utf16_to(text, form, *utf8);
    if (decoded == DecodeResult::kText) {
      text = utf8->map();
      if (utf8->failed()) fail("A kimeneti fajl irasa nem sikerult!", 2);
      spool = std::move(utf8);
      mapped.reset();
    }
  }
  // Text that is not held is searched for NUL bytes as it is copied into
  // the output, a stretch at a time, so that it is read from the disk once
  // for both; the output is dropped if the input turns out to be no text,
  // or faulty.
  std::unique_ptr<os::OutputFile> output;
  std::unique_ptr<TextFormSink> encoded;
  const auto open_output = [&] {
    output = std::make_unique<os::OutputFile>(output_path);
    if (!held) output->write_behind();
    encoded = std::make_unique<TextFormSink>(*output, form);
  };
  const auto drop_output = [&] {
    encoded.reset();
    output.reset();
  };
  std::size_t copied = 0;
  if (!held && decoded == DecodeResult::kText) {
    open_output();
    InputCopy copy(*encoded);
    // UTF-16 may hold U+0000, which is a character like any other.
    const bool utf16 = form == TextForm::kUtf16Le || form == TextForm::kUtf16Be;
    for (std::string_view rest = text; !rest.empty() && decoded == DecodeResult::kText;) {
      std::size_t cut = std::min(rest.size(), kCopyStretch);
      while (cut < rest.size() && rest[cut - 1] != '\n') ++cut;
      const std::string_view stretch = rest.substr(0, cut);
      if (!utf16 && std::memchr(stretch.data(), '\0', stretch.size()) != nullptr) {
        decoded = DecodeResult::kNotText;
        break;
      }
      copy.piece(stretch);
      rest.remove_prefix(cut);
    }
    if (decoded == DecodeResult::kText) copy.finish();
    copied = text.size();
  }
  if (decoded != DecodeResult::kText) {
    drop_output();
    const TextFault fault = find_text_fault(text, form);
    tell_where(input_path, fault.place, fault.what);
    if (decoded == DecodeResult::kNotText) fail("A bemeneti fajl nem szovegfajl!", 3);
    fail_incomplete();
  }
  Input in = held ? Input(std::move(bytes)) : Input(text, Input::Borrowed{});
  Fault fault;
  const std::optional<std::vector<std::string>> nevek = beolvas(in, &fault);
  if (!nevek) {
    drop_output();
    fail_faulty(input_path, in, fault);
  }
  print_line("");
  for (const std::string& name : *nevek) print_line(name);
  print_line("");

  // A person at a terminal sees how far a long run has got; the line is
  // gone before any message.
  Progress progress(started);
  std::optional<std::vector<tabla>> inputs =
      read_tables(in, nevek->size(), &progress, /*rows_as_text=*/true, &fault);
  if (!inputs) {
    progress.stop();
    drop_output();
    fail_faulty(input_path, in, fault);
  }

  // Joined in one pass where the indexes fit in memory beside the input,
  // otherwise through temporary files.
  const bool spilled =
      inputs->size() > 1 && (held ? in.bytes().size() : 0) + chain_memory(*inputs) > budget;
  bool written = false;
  bool spill_failed = false;
  {
    if (!output) open_output();
    if (spilled) output->write_behind();
    CountedSink counted(*encoded, progress, copied);
    // A copy not made yet goes out while the indexes are built.
    std::optional<CopyFirst> copy;
    if (held) copy.emplace(in.bytes(), counted);
    ResultWriter result(copy ? static_cast<ByteSink&>(*copy) : counted);
    try {
      if (spilled) {
        join_chain_spilled(*inputs, result, budget, spill_folder(output_path), &progress);
      } else {
        join_chain(*inputs, result, &progress);
      }
    } catch (const SpillFailed&) {
      spill_failed = true;
    }
    if (copy) copy->finish();
    progress.finishing();
    if (!spill_failed && !(mapped && mapped->changed())) written = output->commit();
    drop_output();
  }
  progress.stop();
  if (mapped && mapped->changed()) fail("A megadott bemeneti fajlt nem talalom!", 2);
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
