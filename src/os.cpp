// The operating system's side that is the same on every platform, made of
// what each platform's file gives.

#include "os.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "parallel.h"

namespace os {

namespace {

std::atomic<bool> exit_taken{false};

}  // namespace

bool claim_exit() { return !exit_taken.exchange(true); }

bool exit_claimed() { return exit_taken.load(); }

void wait_for_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

// Bytes a piece of a regular file aims at when it is read on several cores.
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

// Hands what is in `bytes` to the overflow, then the rest of what `file`
// gives from where it stands, a piece at a time.
ReadResult read_over(InputFile& file, BigVector<char>& bytes, const Overflow& overflow) {
  if (!bytes.empty() && !overflow.write({bytes.data(), bytes.size()}))
    return ReadResult::kOverflowFailed;
  bytes.resize_for_overwrite(kReadPiece);
  for (;;) {
    const long long got = file.read(bytes.data(), bytes.size());
    if (got < 0) return ReadResult::kCannotRead;
    if (got == 0) break;
    if (!overflow.write({bytes.data(), static_cast<std::size_t>(got)}))
      return ReadResult::kOverflowFailed;
  }
  bytes = {};
  return ReadResult::kOverflowed;
}

// Reads to the end of what `file` gives, from where it stands; past the
// overflow's room, into the overflow.
ReadResult read_stream(InputFile& file, BigVector<char>& bytes,
                       const std::function<void(std::size_t)>& read_so_far,
                       const Overflow* overflow) {
  std::size_t size = 0;
  bytes.resize_for_overwrite(std::size_t{1} << 16);
  for (;;) {
    if (size == bytes.size()) {
      if (overflow != nullptr && size > overflow->room) return read_over(file, bytes, *overflow);
      bytes.resize_for_overwrite(2 * size);
    }
    const long long got = file.read(bytes.data() + size, bytes.size() - size);
    if (got < 0) return ReadResult::kCannotRead;
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
    if (read_so_far) read_so_far(size);
  }
  bytes.resize_for_overwrite(size);
  if (overflow != nullptr && size > overflow->room) return read_over(file, bytes, *overflow);
  bytes.reserve(size + 1);
  return ReadResult::kRead;
}

// Reads `length` bytes at `offset`; returns how many there were before the
// file's end, or -1 after a read error.
long long read_fully_at(const InputFile& file, char* into, std::size_t length, std::size_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const long long got = file.read_at(into + done, length - done, offset + done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

}  // namespace

ReadResult read_file(const std::string& path, BigVector<char>& bytes,
                     const std::function<void(std::size_t)>& read_so_far,
                     const Overflow* overflow) {
  InputFile file(path);
  if (!file.is_open()) return ReadResult::kCannotRead;
  const std::optional<std::size_t> opened_size = file.size();
  if (!opened_size || *opened_size == 0) return read_stream(file, bytes, read_so_far, overflow);
  if (overflow != nullptr && *opened_size > overflow->room) {
    bytes.clear();
    return read_over(file, bytes, *overflow);
  }

  // Read into memory of our own, not mapped: random reads of the text then
  // cost no page walk through the file's small pages, and a file that
  // shrinks meanwhile shows as a short read instead of a fault.
  const std::size_t size = *opened_size;
  bytes.reserve(size + 1);
  bytes.resize_for_overwrite(size);
  const std::size_t pieces = (size + kReadPiece - 1) / kReadPiece;
  bool complete = true;
  bool failed = false;
  std::size_t done = 0;
  ordered_parallel(
      pieces,
      [&](std::size_t p) {
        const std::size_t offset = p * kReadPiece;
        const std::size_t length = std::min(kReadPiece, size - offset);
        return std::pair(read_fully_at(file, bytes.data() + offset, length, offset), length);
      },
      [&](std::pair<long long, std::size_t> piece) {
        failed |= piece.first < 0;
        complete &= piece.first == static_cast<long long>(piece.second);
        done += piece.second;
        if (read_so_far) read_so_far(done);
      });
  if (failed) return ReadResult::kCannotRead;
  if (complete) return ReadResult::kRead;
  const std::optional<std::size_t> now = file.size();
  if (!now) return ReadResult::kCannotRead;
  if (*now < size) return ReadResult::kShrank;
  // A file that tells a larger size than it holds (some of /proc and /sys).
  if (!file.rewind()) return ReadResult::kCannotRead;
  return read_stream(file, bytes, read_so_far, overflow);
}

}  // namespace os
