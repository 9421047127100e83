// The operating system on POSIX. Linux's fast paths (huge pages, mremap,
// unnamed temporary files, the process's CPU set) are used there unless the
// build asks for POSIX alone (NATJOIN_PORTABLE), as on macOS or a BSD.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "os.h"

#if defined(__linux__) && !defined(NATJOIN_PORTABLE)
#define NATJOIN_LINUX 1
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace os {

const std::string_view line_end = "\n";

namespace {

// How much of the output, and of each temporary file, is written back at a
// time where memory is kept small; a join may have thousands of temporary files
// open at once.
constexpr std::size_t kOutputSpan = std::size_t{8} << 20;
constexpr std::size_t kTempSpan = std::size_t{256} << 10;

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::size_t rounded(std::size_t bytes) {
  const std::size_t page = page_rounding();
  return (bytes + page - 1) / page * page;
}

}  // namespace

// ---- Memory

#ifdef NATJOIN_LINUX

std::size_t page_rounding() { return std::size_t{2} << 20; }

void* map_pages(std::size_t bytes) {
  // Mapped with one huge page of room, so that the block can start on a
  // huge page's boundary; the unaligned head and tail are given back.
  const std::size_t huge = page_rounding();
  const std::size_t size = rounded(bytes);
  const std::size_t length = size + huge;
  void* area = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + huge - 1) / huge * huge;
  if (aligned > start) munmap(area, aligned - start);
  const std::uintptr_t end = start + length;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void* remap_pages(void* block, std::size_t bytes, std::size_t new_bytes) {
  void* moved = mremap(block, rounded(bytes), rounded(new_bytes), MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) throw std::bad_alloc();
  return moved;
}

#else

std::size_t page_rounding() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void* map_pages(std::size_t bytes) {
  void* block =
      mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void* remap_pages(void*, std::size_t, std::size_t) { return nullptr; }

#endif

void unmap_pages(void* block, std::size_t bytes) { munmap(block, rounded(bytes)); }

void discard_pages(void* at, std::size_t bytes) {
#ifdef NATJOIN_LINUX
  madvise(at, bytes, MADV_DONTNEED);
#else
  // Fresh pages mapped over the old ones: the old ones' memory is free.
  mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
#endif
}

bool pages_come_zeroed() { return true; }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// What a file has written goes to the disk as it comes, and its pages
// leave memory once they are there, where a run keeps to a memory budget: a
// control group counts the pages of the files a process writes, and cgroup
// v1 does not hold back a writer whose group is full of pages still to be
// written, so the kernel would end the process instead. A few spans of a
// file are in memory at once: the one being filled and those being written
// back. The more there are, the more the disk has to work on while the
// file is filled: the output has as many as the memory limit leaves room
// for, each temporary file (a join has hundreds open) two.
class WriteBehind {
 public:
  void set_span(std::size_t span, std::size_t spans) {
    span_ = span;
    spans_ = std::max<std::size_t>(spans, 2);
  }
  bool on() const { return span_ != 0; }

  void written(int fd, std::size_t end) {
    if (span_ == 0 || end - started_ < span_) return;
    const std::size_t kept = (spans_ - 1) * span_;
#ifdef NATJOIN_LINUX
    sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                    SYNC_FILE_RANGE_WRITE);
    if (end - done_ > kept) {
      const std::size_t to = end - kept;
      sync_file_range(
          fd, static_cast<off_t>(done_), static_cast<off_t>(to - done_),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      posix_fadvise(fd, static_cast<off_t>(done_), static_cast<off_t>(to - done_),
                    POSIX_FADV_DONTNEED);
      done_ = to;
    }
#else
    if (end - done_ > kept && fdatasync(fd) == 0) {
      posix_fadvise(fd, static_cast<off_t>(done_), static_cast<off_t>(end - done_),
                    POSIX_FADV_DONTNEED);
      done_ = end;
    }
#endif
    started_ = end;
  }

 private:
  std::size_t span_ = 0;
  std::size_t spans_ = 2;
  std::size_t started_ = 0;  // written back from here on, or to be
  std::size_t done_ = 0;     // on the disk and out of memory up to here
};

// The spans of the output in memory at once: a sixteenth of the memory
// limit, from 2 to 8.
std::size_t output_spans() {
  const std::size_t limit = memory_limit().value_or(0);
  return std::clamp<std::size_t>(limit / 16 / kOutputSpan, 2, 8);
}

// ---- The output file
//
// A regular file is written as a new file in its own folder, an unnamed one
// (O_TMPFILE, Linux) where the file system can make it, and renamed over the
// old file once it is completely written, flushed to the disk and closed; a
// process killed before that leaves the old file as it was. A named
// temporary file is removed on SIGINT, SIGTERM and SIGHUP, and by the end of
// a run whose input is lost (drop_output_now). The new file gets
// the old one's permission bits (and owner, where that is allowed); a
// symbolic link gets its target replaced.

namespace {

// The named temporary file to remove if a signal ends the process; only one
// output is written at a time.
char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal) {
  if (pending) unlink(pending_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void set_pending(const std::string& path) {
  if (path.size() >= sizeof pending_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = 1;
  [[maybe_unused]] static const bool installed = [] {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action = {};
      action.sa_handler = remove_pending_and_die;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
    return true;
  }();
}

void clear_pending() { pending = 0; }

// An output written in place, while it is open: what drop_output_now
// empties.
char in_place_path[PATH_MAX];
std::atomic<int> in_place_fd{-1};

void set_in_place(const std::string& path, int fd) {
  if (fd < 0 || path.size() >= sizeof in_place_path) return;
  std::memcpy(in_place_path, path.c_str(), path.size() + 1);
  in_place_fd = fd;
}

void clear_in_place() { in_place_fd = -1; }

// Drops the output from a signal handler, while other threads may still be
// writing it: a named temporary file goes, and an output written in place
// has its descriptor turned to /dev/null before it is emptied, so that no
// later write reaches it.
void drop_output_now() {
  if (pending) unlink(pending_path);
  const int fd = in_place_fd.load();
  if (fd < 0) return;
  const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere >= 0) dup2(nowhere, fd);
  const int emptied = open(in_place_path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (emptied >= 0) close(emptied);
}

// A name for a temporary file beside `path` that is not taken yet.
std::string temporary_name(const std::string& path) {
  static std::mt19937_64 random(std::random_device{}());
  return folder_of(path) + "/.natjoin-" + std::to_string(getpid()) + "-" +
         std::to_string(random() % 1000000000);
}

// Makes a named temporary file beside `path` with `make(name)`, which
// returns whether it made one; returns its name, or nothing.
template <class Make>
std::string make_temporary(const std::string& path, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(path);
    set_pending(name);
    if (make(name)) return name;
    clear_pending();
    if (errno != EEXIST) break;
  }
  return {};
}

#ifdef NATJOIN_LINUX
// An unnamed file in `folder`, or -1 where the file system makes none.
int open_unnamed(const std::string& folder) {
  return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the unnamed file `fd` a temporary name beside `path`.
std::string name_unnamed(int fd, const std::string& path) {
  const std::string from = "/proc/self/fd/" + std::to_string(fd);
  return make_temporary(path, [&](const std::string& name) {
    return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  });
}

int flush_data(int fd) { return fdatasync(fd); }
#else
int open_unnamed(const std::string&) { return -1; }
std::string name_unnamed(int, const std::string&) { return {}; }
int flush_data(int fd) { return fsync(fd); }
#endif

}  // namespace

struct OutputFile::State {
  std::string path;  // the file to replace, links followed
  std::string temp;  // a named temporary file's path, while there is one
  int fd = -1;
  std::size_t size = 0;
  WriteBehind behind;
  bool in_place = false;
  bool unnamed = false;
  bool failed = false;

  void open_in_place() {
    in_place = true;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    failed = fd < 0;
    set_in_place(path, fd);
  }

  void close_file() {
    if (in_place) clear_in_place();
    if (fd >= 0) close(std::exchange(fd, -1));
  }

  void drop() {
    close_file();
    if (!temp.empty()) {
      unlink(temp.c_str());
      temp.clear();
      clear_pending();
    }
    if (in_place) {
      const int emptied = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (emptied >= 0) close(emptied);
    }
  }
};

OutputFile::OutputFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = path;
  struct stat old;
  char real[PATH_MAX];
  if (stat(path.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink > 1 ||
      realpath(path.c_str(), real) == nullptr) {
    s.open_in_place();
    return;
  }
  s.path = real;

  s.fd = open_unnamed(folder_of(s.path));
  s.unnamed = s.fd >= 0;
  if (!s.unnamed) {
    s.temp = make_temporary(s.path, [&](const std::string& name) {
      s.fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return s.fd >= 0;
    });
  }
  if (s.fd < 0) {
    // The folder takes no new file: write over the old one instead.
    s.open_in_place();
    return;
  }
  if (fchown(s.fd, old.st_uid, old.st_gid) != 0) {
    // Only a privileged process may give a file away; the file stays ours.
  }
  if (fchmod(s.fd, old.st_mode & 07777) != 0) s.failed = true;
}

OutputFile::~OutputFile() {
  if (state_->fd >= 0 || !state_->temp.empty()) state_->drop();
}

void OutputFile::write(std::string_view bytes) {
  State& s = *state_;
  if (s.failed) return;
  if (!write_all(s.fd, bytes)) {
    s.failed = true;
    return;
  }
  s.size += bytes.size();
  if (!s.in_place) s.behind.written(s.fd, s.size);
}

void OutputFile::write_behind() { state_->behind.set_span(kOutputSpan, output_spans()); }

bool OutputFile::commit() {
  State& s = *state_;
  if (s.failed || s.fd < 0) {
    s.drop();
    return false;
  }
  if (s.in_place) {
    clear_in_place();
    if (close(std::exchange(s.fd, -1)) == 0) return true;
    s.failed = true;
    s.drop();
    return false;
  }

  // The bytes reach the disk before the name does, so that not even a power
  // cut can leave the new name on a part of the output.
  if (flush_data(s.fd) != 0 && errno != EINVAL) s.failed = true;
  if (!s.failed && s.unnamed) {
    s.temp = name_unnamed(s.fd, s.path);
    if (s.temp.empty()) s.failed = true;
  }
  if (close(std::exchange(s.fd, -1)) != 0) s.failed = true;
  if (s.failed || rename(s.temp.c_str(), s.path.c_str()) != 0) {
    s.failed = true;
    s.drop();
    return false;
  }
  s.temp.clear();
  clear_pending();
  const int folder = open(folder_of(s.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

// ---- The input mapped, and temporary files
//
// The input's pages are mapped privately and writable, so that the line
// feed behind the bytes can go into the last page (which then becomes the
// process's own copy) or into a page of its own behind a file that fills its
// last page. A page that the file no longer holds (another program shortened
// it) raises SIGBUS when it is touched. Nothing that reads the text could go
// on soundly from there, so the handler ends the run on the spot, as
// end_on_lost_input says, and no code ever reads what the lost page held.
// Only the page in which the system cut the file stays, with zeros behind
// the cut, where no scan of the text stops: a scan goes on into a lost page,
// or, where the cut page is the last one and its line feed is gone, into the
// guard page behind the mapping, which raises SIGSEGV. A guard page in front
// of the mapping does the same for a scan backwards.

namespace {

struct Mapped {
  std::atomic<std::uintptr_t> first{0};  // the guard page in front
  std::atomic<std::uintptr_t> end{0};    // behind the guard page behind
} mapped;

struct sigaction before_bus = {}, before_segv = {};

// How a lost input ends the run; no message, no end of the run's own.
const char* lost_message = nullptr;
int lost_status = 0;
bool lost_erases_line = false;

std::size_t small_page() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Ends the process from a signal handler, with threads still running:
// straight to the system on Linux, so that no tool's exit hook (a
// sanitizer's check for threads never joined) runs in between.
[[noreturn]] void end_now(int status) {
#ifdef NATJOIN_LINUX
  syscall(SYS_exit_group, status);
#endif
  _exit(status);
}

// Waits for a character that is not white space on standard input, or its
// end, with nothing but what a signal handler may call.
void wait_for_user_now() {
  char c;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !(c == ' ' || (c >= '\t' && c <= '\r'))) return;
  }
}

extern "C" void end_on_lost_page(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (lost_message == nullptr || address < mapped.first.load() || address >= mapped.end.load()) {
    // Not the input's: whoever handled the signal before handles it, as
    // the faulting instruction runs again, or as a signal that another
    // process sent comes again.
    sigaction(signal, signal == SIGBUS ? &before_bus : &before_segv, nullptr);
    if (info->si_code <= 0) raise(signal);
    return;
  }
  // Every thread but the one that ends the run stops where it is.
  if (!claim_exit()) {
    for (;;) pause();
  }
  drop_output_now();
  if (lost_erases_line) write_all(STDERR_FILENO, "\r\x1b[K");
  write_all(STDOUT_FILENO, lost_message);
  wait_for_user_now();
  end_now(lost_status);
}

}  // namespace

void end_on_lost_input(const char* message, int status) {
  lost_message = message;
  lost_status = status;
  lost_erases_line = error_is_terminal();
}

struct MappedFile::State {
  int fd = -1;
  char* area = nullptr;
  std::size_t size = 0;
  std::size_t length = 0;
  struct stat opened = {};
  bool temporary = false;
  bool written_behind = false;  // a temporary file's pages left memory as written
};

MappedFile::MappedFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Only a regular file is opened here: opening a named pipe waits for its
  // writer, and closing it again would leave the writer without a reader.
  struct stat found;
  if (stat(path.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return;
  s.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0 || fstat(s.fd, &s.opened) != 0 || !S_ISREG(s.opened.st_mode) ||
      s.opened.st_size <= 0)
    return;
  s.size = static_cast<std::size_t>(s.opened.st_size);
  const std::size_t page = small_page();
  s.length = (s.size + 1 + page - 1) / page * page;
  // The file is mapped from a large page's boundary, where the system has
  // large pages: the parts of it that the system's cache holds in large
  // pages are then mapped by them, and random reads across the text (the
  // rows an index points to) cost no page walk every 4 KiB. Room for the
  // alignment and a guard page on either side.
  const std::size_t align = page_rounding();
  const std::size_t reserved_length = s.length + align + 2 * page;
  void* reserved = mmap(nullptr, reserved_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return;
  const auto start = reinterpret_cast<std::uintptr_t>(reserved);
  const std::uintptr_t aligned = (start + page + align - 1) / align * align;
  const std::uintptr_t guarded_end = aligned + s.length + page;
  if (aligned - page > start) munmap(reserved, aligned - page - start);
  if (start + reserved_length > guarded_end)
    munmap(reinterpret_cast<void*>(guarded_end), start + reserved_length - guarded_end);
  void* area = reinterpret_cast<void*>(aligned);
  if (mmap(area, s.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
           0) == MAP_FAILED ||
      mmap(area, s.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, s.fd, 0) == MAP_FAILED) {
    munmap(reinterpret_cast<void*>(aligned - page), s.length + 2 * page);
    return;
  }
  s.area = static_cast<char*>(area);
  [[maybe_unused]] static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = end_on_lost_page;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &before_bus);
    sigaction(SIGSEGV, &action, &before_segv);
    return true;
  }();
  mapped.first = aligned - page;
  mapped.end = guarded_end;
  s.area[s.size] = '\n';
}

MappedFile::~MappedFile() {
  if (state_->area != nullptr) {
    if (state_->temporary) {
      munmap(state_->area, state_->length);
    } else {
      mapped.first = 0;
      mapped.end = 0;
      munmap(state_->area - small_page(), state_->length + 2 * small_page());
    }
  }
  if (state_->fd >= 0) close(state_->fd);
}

bool MappedFile::is_mapped() const { return state_->area != nullptr; }

void MappedFile::expect_random_reads() const {
  if (state_->area != nullptr) madvise(state_->area, state_->length, MADV_RANDOM);
}

void MappedFile::read_soon(std::size_t begin, std::size_t end) const {
  const std::size_t page = small_page();
  begin = begin / page * page;
  end = std::min(end, state_->size);
  if (!state_->written_behind || state_->area == nullptr || begin >= end) return;
  madvise(state_->area + begin, end - begin, MADV_WILLNEED);
}

void MappedFile::done_with([[maybe_unused]] std::size_t begin,
                           [[maybe_unused]] std::size_t end) const {
#ifdef MADV_PAGEOUT
  const std::size_t page = small_page();
  begin = (begin + page - 1) / page * page;
  end = std::min(end, state_->size) / page * page;
  if (!state_->written_behind || state_->area == nullptr || begin >= end) return;
  madvise(state_->area + begin, end - begin, MADV_PAGEOUT);
#endif
}

std::string_view MappedFile::bytes() const { return {state_->area, state_->size}; }

bool MappedFile::changed() const {
  if (state_->temporary) return false;
  struct stat now;
  return fstat(state_->fd, &now) != 0 || now.st_size != state_->opened.st_size ||
         now.st_mtim.tv_sec != state_->opened.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != state_->opened.st_mtim.tv_nsec;
}

struct TempFile::State {
  int fd = -1;
  WriteBehind behind;
};

MappedFile::MappedFile(const TempFile& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.temporary = true;
  s.written_behind = file.state_->behind.on();
  if (file.size() == 0) return;
  s.size = file.size() - 1;
  s.length = file.size();
  void* area = mmap(nullptr, s.length, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.state_->fd, 0);
  if (area != MAP_FAILED) s.area = static_cast<char*>(area);
}

TempFile::TempFile(const std::string& folder) : state_(std::make_unique<State>()) {
#ifdef NATJOIN_LINUX
  state_->fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (state_->fd >= 0) return;
#endif
  std::string name = folder + "/.natjoin-spill-XXXXXX";
  state_->fd = mkstemp(name.data());
  if (state_->fd >= 0) unlink(name.c_str());
}

TempFile::~TempFile() {
  if (state_->fd >= 0) close(state_->fd);
}

bool TempFile::is_open() const { return state_->fd >= 0; }

bool TempFile::write(std::string_view bytes) {
  if (!write_all(state_->fd, bytes)) return false;
  size_ += bytes.size();
  state_->behind.written(state_->fd, size_);
  return true;
}

void TempFile::write_behind() { state_->behind.set_span(kTempSpan, 2); }

// ---- The console and the machine

void write(Stream stream, std::string_view text) {
  write_all(stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO, text);
}

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool& thread_flag() {
  thread_local bool flag = false;
  return flag;
}

std::size_t core_count() {
#ifdef NATJOIN_LINUX
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

#ifdef NATJOIN_LINUX
// A number in a file of the control groups' file system; nothing for "max"
// or anything else.
std::optional<std::size_t> number_in(const std::string& path) {
  std::ifstream file(path);
  unsigned long long number;
  if (file >> number) return static_cast<std::size_t>(number);
  return std::nullopt;
}

// The lowest memory limit of this process's control group and the groups
// above it, in whichever of the two hierarchies holds the memory controller.
std::optional<std::size_t> control_group_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::optional<std::size_t> lowest;
  std::string line;
  while (std::getline(groups, line)) {
    // id:controllers:path; cgroup v2 has id 0 and no controllers.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers(1, ',');
    controllers.append(line, first + 1, second - first - 1);
    controllers += ',';
    std::string group = line.substr(second + 1);
    std::string root, file;
    if (controllers == ",,") {
      root = "/sys/fs/cgroup";
      file = "/memory.max";
    } else if (controllers.find(",memory,") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      file = "/memory.limit_in_bytes";
    } else {
      continue;
    }
    for (;;) {
      const std::optional<std::size_t> limit = number_in(root + group + file);
      if (limit && (!lowest || *limit < *lowest)) lowest = limit;
      if (group.empty() || group == "/") break;
      group.resize(group.rfind('/'));
    }
  }
  return lowest;
}
#else
std::optional<std::size_t> control_group_limit() { return std::nullopt; }
#endif

}  // namespace

std::optional<std::size_t> core_cache_size() {
#ifdef _SC_LEVEL2_CACHE_SIZE
  const long size = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (size > 0) return static_cast<std::size_t>(size);
#endif
  return std::nullopt;
}

std::size_t open_files_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(files.rlim_cur);
}

void reserve_open_files(std::size_t count) {
  const std::size_t most = std::min(count, open_files_limit());
  if (most == 0 || most > static_cast<std::size_t>(std::numeric_limits<int>::max())) return;
  // A descriptor duplicated to the table's last place, then closed.
  const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  const int last = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(most) - 1);
  if (last >= 0) close(last);
  close(any);
}

std::optional<std::size_t> memory_limit() {
  std::optional<std::size_t> limit;
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages > 0) limit = static_cast<std::size_t>(pages) * small_page();
  const std::optional<std::size_t> group = control_group_limit();
  if (group && (!limit || *group < *limit)) limit = group;
  return limit;
}

}  // namespace os
