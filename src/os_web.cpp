// The operating system in a browser page (WebAssembly built with
// emscripten): the page puts the input into the module's memory file system
// and takes the output from there once the run has ended. There is one
// thread, no terminal and nothing that can interrupt a run, so the output is
// written straight to its file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool pages_come_zeroed() { return false; }

void* remap_pages(void*, std::size_t, std::size_t) { return nullptr; }

// ---- The output file: written in place; nobody sees it before the run ends.

struct OutputFile::State {
  std::string path;
  std::FILE* file = nullptr;
  bool failed = false;
};

OutputFile::OutputFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = path;
  state_->file = std::fopen(path.c_str(), "wb");
  state_->failed = state_->file == nullptr;
}

OutputFile::~OutputFile() {
  if (state_->file == nullptr) return;
  std::fclose(state_->file);
  // Not committed: leave the output empty.
  if (std::FILE* emptied = std::fopen(state_->path.c_str(), "wb")) std::fclose(emptied);
}

void OutputFile::write(std::string_view bytes) {
  if (!state_->failed && std::fwrite(bytes.data(), 1, bytes.size(), state_->file) != bytes.size())
    state_->failed = true;
}

bool OutputFile::commit() {
  if (state_->file == nullptr) return false;
  const bool closed = std::fclose(std::exchange(state_->file, nullptr)) == 0;
  if (!state_->failed && closed) return true;
  if (std::FILE* emptied = std::fopen(state_->path.c_str(), "wb")) std::fclose(emptied);
  return false;
}

// ---- The console and the machine

void write(Stream stream, std::string_view text) {
  std::FILE* to = stream == Stream::kOutput ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

bool error_is_terminal() { return false; }

std::size_t core_count() { return 1; }

}  // namespace os
