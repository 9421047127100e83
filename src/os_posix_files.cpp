// The input file and the checks on the two paths, through POSIX calls:
// shared by the POSIX build and the browser build, whose file system
// (emscripten's) speaks POSIX too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os.h"

namespace os {

struct InputFile::State {
  int fd = -1;
};

InputFile::InputFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

InputFile::~InputFile() {
  if (state_->fd >= 0) close(state_->fd);
}

bool InputFile::is_open() const { return state_->fd >= 0; }

std::optional<std::size_t> InputFile::size() const {
  struct stat status;
  if (fstat(state_->fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(status.st_size);
}

long long InputFile::read_at(char* into, std::size_t length, std::size_t offset) const {
  for (;;) {
    const ssize_t got = pread(state_->fd, into, length, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

long long InputFile::read(char* into, std::size_t length) {
  for (;;) {
    const ssize_t got = ::read(state_->fd, into, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool InputFile::rewind() { return lseek(state_->fd, 0, SEEK_SET) == 0; }

bool same_file(const std::string& a, const std::string& b) {
  struct stat first, second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool empty_for_output(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) >= 0;
}

}  // namespace os
