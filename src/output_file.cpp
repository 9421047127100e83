/*
 * Writes output to a temporary file beside the old one and renames it into place on commit, or
 * writes in place where that cannot be done. The constructor picks the way and records it in
 * in_place_, unnamed_ and temp_, which commit() and drop() then follow. Failures gather in
 * failed_, so the caller learns of them from commit(). A named temporary is also recorded in
 * file-wide state for the signal handler, set before the name is created.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace {

// The named temporary file to remove if a signal ends the process; only one
// output is written at a time.
char pending_path[PATH_MAX];
volatile std::sig_atomic_t pending = 0;

// Uses only calls allowed in a signal handler. The raised signal stays blocked until the handler
// returns; then the default action ends the process, so its parent still sees a death by that
// signal.
extern "C" void remove_pending_and_die(int signal) {
  if (pending) unlink(pending_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void set_pending(const std::string& path) {
  if (path.size() >= sizeof pending_path) return;
  std::memcpy(pending_path, path.c_str(), path.size() + 1);
  pending = 1;
  // The initializer of a static runs once, so the handlers are installed with the first recorded
  // name and then stay.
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

// "out" gives ".", "/out" gives "/", and "a/b/out" gives "a/b".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name for a temporary file beside `path` that is not taken yet.
std::string temporary_name(const std::string& path) {
  static std::mt19937_64 random(std::random_device{}());
  const std::string folder = folder_of(path);
  return folder + "/.natjoin-" + std::to_string(getpid()) + "-" +
         std::to_string(random() % 1000000000);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

OutputFile::OutputFile(const char* path) : path_(path) {
  struct stat old;
  char real[PATH_MAX];
  // A path that does not exist yet fails stat() and is written in place too. With several hard
  // links, a rename would replace one name and leave the others on the old contents.
  if (stat(path, &old) != 0 || !S_ISREG(old.st_mode) || old.st_nlink > 1 ||
      realpath(path, real) == nullptr) {
    in_place_ = true;
    fd_ = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    failed_ = fd_ < 0;
    return;
  }
  path_ = real;

  const std::string folder = folder_of(path_);
  fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  unnamed_ = fd_ >= 0;
  // Runs only where no unnamed file could be made. A name already taken is worth another try; any
  // other error ends the search.
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    std::string name = temporary_name(path_);
    set_pending(name);
    fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = std::move(name);
    } else {
      clear_pending();
      if (errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    // The folder takes no new file: write over the old one instead.
    in_place_ = true;
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    failed_ = fd_ < 0;
    return;
  }
  if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
    // Only a privileged process may give a file away; the file stays ours.
  }
  // Comes after fchown(), which can clear the set-user-ID and set-group-ID bits.
  if (fchmod(fd_, old.st_mode & 07777) != 0) failed_ = true;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0 || !temp_.empty()) drop();
}

void OutputFile::write(std::string_view bytes) {
  if (!failed_ && !write_all(fd_, bytes)) failed_ = true;
}

// To be called once, after the last write: it leaves fd_ at -1, which a second call takes for a
// failure.
bool OutputFile::commit() {
  if (failed_ || fd_ < 0) {
    drop();
    return false;
  }
  if (in_place_) {
    const int fd = std::exchange(fd_, -1);
    if (close(fd) == 0) return true;
    failed_ = true;
    drop();
    return false;
  }

  // The bytes reach the disk before the name does, so that not even a power
  // cut can leave the new name on a part of the output.
  if (fdatasync(fd_) != 0 && errno != EINVAL) failed_ = true;
  if (!failed_ && unnamed_) {
    // linkat() cannot replace an existing file, so the unnamed file first gets a temporary name,
    // through its /proc link, and the rename below does the replacing.
    const std::string link_from = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; temp_.empty() && attempt < 100; ++attempt) {
      std::string name = temporary_name(path_);
      set_pending(name);
      if (linkat(AT_FDCWD, link_from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(name);
      } else {
        clear_pending();
        if (errno != EEXIST) break;
      }
    }
    if (temp_.empty()) failed_ = true;
  }
  if (close(std::exchange(fd_, -1)) != 0) failed_ = true;
  if (failed_ || rename(temp_.c_str(), path_.c_str()) != 0) {
    failed_ = true;
    drop();
    return false;
  }
  temp_.clear();
  clear_pending();
  // Flushes the folder, so that the rename itself reaches the disk. The file is already in place,
  // so a failure here does not change the result.
  const int folder = open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

void OutputFile::drop() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
    clear_pending();
  }
  if (in_place_) {
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
}
