// The operating system in a browser page (WebAssembly built with
// emscripten): the page puts the input into the module's memory file system
// and takes the output from the module's memory once the run has ended. There is one
// thread, no terminal and nothing that can interrupt a run, so the output is
// written straight to its file.

#include <emscripten.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "os.h"

namespace os {

// The page offers the output as the Linux build writes it.
const std::string_view line_end = "\n";

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// ---- Memory: the module's heap, where zeroing a block costs a pass over it,
// so only the arrays that must start at zero pay for it.

std::size_t page_rounding() { return 4096; }

void* map_pages(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void unmap_pages(void* block, std::size_t) { std::free(block); }

// The module's memory never shrinks.
void discard_pages(void*, std::size_t) {}

bool pages_come_zeroed() { return false; }

void* remap_pages(void*, std::size_t, std::size_t) { return nullptr; }

// ---- The output file: kept in memory and, once committed, left there for
// the page, which is told its place (Module.outputAt, Module.outputSize) and
// takes it from the module's memory before the module is gone; nobody sees
// it before the run ends.

struct OutputFile::State {
  BigVector<char> bytes;
};

OutputFile::OutputFile(const std::string&) : state_(std::make_unique<State>()) {}

OutputFile::~OutputFile() = default;

void OutputFile::write(std::string_view bytes) {
  state_->bytes.append(bytes.data(), bytes.data() + bytes.size());
}

void OutputFile::write_behind() {}

bool OutputFile::commit() {
  // Held for as long as the module lives: freeing would write the
  // allocator's own words over the output's first bytes.
  const auto* committed = new BigVector<char>(std::move(state_->bytes));
  // clang-format off
  EM_ASM({ Module["outputAt"] = $0; Module["outputSize"] = $1; },
         committed->data(), committed->size());
  // clang-format on
  return true;
}

// ---- The input is read whole, never mapped; temporary files are kept in
// memory, and one that holds the input is read where it lies.

// No input is mapped, so none is ever lost.
void end_on_lost_input(const char*, int) {}

// A temporary file is memory already: "mapping" it lends its bytes.
struct MappedFile::State {
  std::string_view bytes;
};

struct TempFile::State {
  BigVector<char> bytes;
};

MappedFile::MappedFile(const std::string&) : state_(std::make_unique<State>()) {}
MappedFile::MappedFile(const TempFile& file) : state_(std::make_unique<State>()) {
  if (file.size() > 0) state_->bytes = {file.state_->bytes.data(), file.size() - 1};
}
MappedFile::~MappedFile() = default;
bool MappedFile::is_mapped() const { return state_->bytes.data() != nullptr; }
void MappedFile::expect_random_reads() const {}
void MappedFile::read_soon(std::size_t, std::size_t) const {}
void MappedFile::done_with(std::size_t, std::size_t) const {}
std::string_view MappedFile::bytes() const { return state_->bytes; }
bool MappedFile::changed() const { return false; }

TempFile::TempFile(const std::string&) : state_(std::make_unique<State>()) {}
TempFile::~TempFile() = default;
bool TempFile::is_open() const { return true; }

bool TempFile::write(std::string_view bytes) {
  state_->bytes.append(bytes.data(), bytes.data() + bytes.size());
  size_ += bytes.size();
  return true;
}

void TempFile::write_behind() {}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_folder() { return "/tmp"; }

// ---- The console and the machine

void write(Stream stream, std::string_view text) {
  std::FILE* to = stream == Stream::kOutput ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

bool error_is_terminal() { return false; }

std::size_t core_count() { return 1; }

// The module has one thread, and no storage of a thread's own.
bool& thread_flag() {
  static bool flag = false;
  return flag;
}

std::optional<std::size_t> core_cache_size() { return std::nullopt; }

// The files of the module's file system in memory that may be open at
// once.
std::size_t open_files_limit() { return 4096; }

void reserve_open_files(std::size_t) {}

// The module's memory grows to 4 GiB at most, all that its 32-bit
// addresses reach.
std::optional<std::size_t> memory_limit() { return std::numeric_limits<std::size_t>::max(); }

}  // namespace os
