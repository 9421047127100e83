#pragma once

// What natjoin needs from the operating system, and all of it: the command
// line, the input file's bytes, memory for the large arrays and how much of
// it there is, the output file put in place whole, temporary files for what
// does not fit in memory, the console, and the number of cores. Each platform
// implements this header in a file of its own (os_posix.cpp, os_windows.cpp,
// os_web.cpp), beside what is the same on all of them (os.cpp); POSIX and
// the browser share the input file's POSIX calls (os_posix_files.cpp). No other
// file asks the system for anything the standard library does not give on
// every platform. Paths and texts are UTF-8 throughout.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.h"
#include "byte_sink.h"

namespace os {

// The end of a line in a text file here: "\n" on POSIX; "\r\n" on Windows,
// where a text-mode read also drops the '\r' in front of a '\n'.
extern const std::string_view line_end;

// The command line's arguments after the program's name.
std::vector<std::string> arguments(int argc, char** argv);

// Blocks of whole pages for the large arrays, in large pages where the
// system hands them out, and zeroed where pages_come_zeroed(). map_pages
// throws std::bad_alloc when the memory is not there.
void* map_pages(std::size_t bytes);
void unmap_pages(void* block, std::size_t bytes);
bool pages_come_zeroed();
// Moves a block to `new_bytes` without copying its pages, keeping what fits;
// nullptr where the system cannot (the caller then copies).
void* remap_pages(void* block, std::size_t bytes, std::size_t new_bytes);
// The size that blocks are rounded to: a large page where there are any.
std::size_t page_rounding();
// Gives the memory of `bytes` of a block from map_pages, from `at` on, back
// to the system; both are multiples of page_rounding() from the block's
// start. What they held is gone: they are never read again.
void discard_pages(void* at, std::size_t bytes);

// A file opened for reading. Others may go on reading and writing it.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Whether the file could be opened.
  bool is_open() const;
  // The size of a regular file, as it is now; nothing for anything else (a
  // pipe, a device, a folder).
  std::optional<std::size_t> size() const;
  // Reads at most `length` bytes at `offset`, on any thread: returns how many
  // it read (0 at the file's end), or -1 after an error.
  long long read_at(char* into, std::size_t length, std::size_t offset) const;
  // Reads at most `length` bytes from where the file stands, as read_at does.
  long long read(char* into, std::size_t length);
  // Goes back to the file's start; false if it cannot.
  bool rewind();

  struct State;  // the platform's own

 private:
  std::unique_ptr<State> state_;
};

enum class ReadResult {
  kRead,
  kCannotRead,      // no such file, a folder, a read error
  kShrank,          // another program shortened the file while it was read
  kOverflowed,      // more than the room: every byte went to the overflow
  kOverflowFailed,  // the overflow took no more
};
// Where read_file puts a file of more than `room` bytes instead of memory:
// `write` takes all its bytes, in order, and returns false when it can take
// no more.
struct Overflow {
  std::size_t room;
  std::function<bool(std::string_view bytes)> write;
};
// Reads the file at `path` whole into `bytes` (with room for one more byte
// behind them), on every core where that pays (os.cpp, the same everywhere). A regular file is read
// up to the size it had when opened; anything else (a pipe, a device) to its end. Calls
// `read_so_far`, if given, with the bytes read, in order, as pieces come in. Given an
// `overflow`, a file larger than its room goes there instead, a piece at a time, and
// `bytes` are left empty.
ReadResult read_file(const std::string& path, BigVector<char>& bytes,
                     const std::function<void(std::size_t done)>& read_so_far = {},
                     const Overflow* overflow = nullptr);

class TempFile;

// How the run ends when a page of the mapped input is lost: the output is
// dropped (emptied where it is written in place), `message` goes to standard
// output, the thread waits for a character that is not white space on
// standard input (or its end), as after every error, and the process exits
// with `status`. Every other thread stops where it is, and none writes to
// the console any more. Set before the input is mapped.
void end_on_lost_input(const char* message, int status);

// The end of the process belongs to one thread. claim_exit returns true to
// the first caller (or lost input) and false to every later one, which then
// leaves the end to the first and waits for it (wait_for_exit). Safe in a
// signal handler.
bool claim_exit();
bool exit_claimed();
[[noreturn]] void wait_for_exit();

// A regular file's bytes mapped into memory, read only, for inputs larger
// than the memory the run may use: the system reads the pages in as they are
// needed and drops them again under pressure. One line feed lies behind the
// bytes in memory, as Input wants. A file that another program rewrites
// while it is mapped shows as changed(); one that it shortens ends the run
// as end_on_lost_input says, on the thread that first touches a page the
// file no longer holds, before that thread reads a byte of it.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  // Maps a temporary file that ends in a line feed: bytes() are the bytes
  // in front of it. `file` must outlive the mapping.
  explicit MappedFile(const TempFile& file);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Whether the file could be mapped: a regular, non-empty file that the
  // system maps.
  bool is_mapped() const;
  std::string_view bytes() const;
  // Whether the file is no longer what was mapped: shortened, or written
  // since (its size or time of change differ).
  bool changed() const;
  // Says that the bytes will be read here and there, not front to back: a
  // page is then read in alone, without the pages behind it, which under a
  // memory cap push out pages still to be read.
  void expect_random_reads() const;
  // For a temporary file whose pages left memory as it was written (where
  // the system does that, TempFile::write_behind), and for no other file:
  // read_soon starts reading in bytes [begin, end), soon to be read,
  // without waiting for them; done_with says that they are read no more,
  // and the pages that hold nothing else leave memory (they are read in
  // again if they are read).
  void read_soon(std::size_t begin, std::size_t end) const;
  void done_with(std::size_t begin, std::size_t end) const;

  struct State;  // the platform's own

 private:
  std::unique_ptr<State> state_;
};

// A temporary file for data that does not fit in memory, made in `folder`:
// unnamed where the system allows, otherwise gone from the folder as soon as
// it is made or when it is closed, so that nothing is left behind whatever
// ends the process. Written at its end, read mapped; what is written stays
// in the system's cache of files, as the system allows, until write_behind.
class TempFile {
 public:
  explicit TempFile(const std::string& folder);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Whether the file could be made.
  bool is_open() const;
  // Appends `bytes`; false if they could not all be written (a full disk).
  bool write(std::string_view bytes);
  // From here on, sends what is written to the disk as it comes and keeps
  // little of it in memory, for a file past what a run's budget leaves in
  // the system's cache.
  void write_behind();
  std::size_t size() const { return size_; }

  struct State;  // the platform's own

 private:
  friend class MappedFile;
  std::unique_ptr<State> state_;
  std::size_t size_ = 0;
};

// The folder that holds the file at `path`.
std::string folder_of(const std::string& path);
// The system's folder for temporary files.
std::string temp_folder();

// Whether the two paths name one file, whatever their spelling (links,
// relative or absolute, letter case where the file system ignores it).
bool same_file(const std::string& a, const std::string& b);

// Opens `path` for writing, creating or emptying it, as a proof that it can
// be written; the file stays open, unused, until the process ends. Returns
// false if it cannot be opened.
bool empty_for_output(const std::string& path);

// The output file, put in place whole or not at all: a new file in the
// output's folder, renamed over the output once it is completely written and
// flushed to the disk. Ending the process by an interruption (Ctrl-C and
// the like) leaves no temporary file behind. Outputs that a rename cannot
// replace (devices, files with several names, folders that allow no new
// file) are written in place as they are opened.
class OutputFile : public ByteSink {
 public:
  explicit OutputFile(const std::string& path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output that was not committed is dropped; one written in place is
  // emptied, so that it never holds a part of the output.
  ~OutputFile() override;

  void write(std::string_view bytes) override;

  // From here on, sends what is written to the disk as it comes and keeps
  // little of it in memory, for a run that keeps to a memory budget.
  void write_behind();

  // Puts what was written in place. Returns false if the file could not be
  // opened or any step failed; the output is then dropped as above.
  bool commit();

  struct State;  // the platform's own

 private:
  std::unique_ptr<State> state_;
};

enum class Stream { kOutput, kError };

// Writes `text` to standard output or standard error, as it is; a console
// gets it as text (UTF-8 shown as the characters it encodes).
void write(Stream stream, std::string_view text);

// Whether standard error is a terminal that can redraw a line in place
// ("\r" and the erase-to-end-of-line sequence "\x1b[K").
bool error_is_terminal();

// The number of cores this process may run on.
std::size_t core_count();

// A flag of the calling thread's own, false when the thread starts.
bool& thread_flag();

// The size of the cache each core has to itself (level 2), which random
// reads of a working set that fits in it find fast; nothing where the
// system does not tell.
std::optional<std::size_t> core_cache_size();

// How many files this process may have open at once. On POSIX systems the
// soft limit is raised to the hard one first: a join through temporary
// files keeps two open for each of its partitions.
std::size_t open_files_limit();

// Makes room in this process's table of open files for `count` of them (or
// as many as open_files_limit allows), to be called while the process has
// one thread. On Linux a table that grows while threads share it waits for
// every core to pass through the scheduler, tens of milliseconds each time
// it doubles; the table never shrinks.
void reserve_open_files(std::size_t count);

// The memory this process may have: the limit of its control group where
// one is set and lower than the machine's (cgroup v2 memory.max, cgroup v1
// memory.limit_in_bytes), else the physical memory; on Windows the job
// object's limit or the physical memory. Nothing where the system does not
// tell.
std::optional<std::size_t> memory_limit();

}  // namespace os
