// Runs a command and reports what it took of the machine, for the benchmark
// (Linux only: it reads /proc):
//
//   peak [-i MILLISECONDS] COMMAND [ARG ...]
//
// prints one line, "PEAK_ANON_KIB READ_BYTES WRITE_BYTES SECONDS STATUS":
// the largest RssAnon of the command's process (from /proc/PID/status,
// sampled every MILLISECONDS, 5 by default): the memory of its own, without
// the pages of files it maps, which /usr/bin/time's %M counts too; the bytes
// it read from and wrote to the storage (/proc/PID/io, read once it has
// ended but before it is reaped, so that every thread's bytes are in);
// its wall time; and its exit status (128 + the signal that ended it).
// The command's standard streams are the caller's.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The value of the line that starts with `key` in /proc/PID/`file`, or -1.
long long proc_value(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atoll(line.c_str() + key.size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long interval_ms = 5;
  if (argc > 2 && std::strcmp(argv[1], "-i") == 0) {
    interval_ms = std::atol(argv[2]);
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: peak [-i MILLISECONDS] COMMAND [ARG ...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[first], argv + first);
    std::perror(argv[first]);
    _exit(127);
  }
  long long peak = 0;
  for (;;) {
    siginfo_t info{};
    // Ended, but left unreaped: its counts of bytes are still there.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    const long long anon = proc_value(pid, "status", "RssAnon:");
    if (anon > peak) peak = anon;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  const long long read_bytes = proc_value(pid, "io", "read_bytes:");
  const long long write_bytes = proc_value(pid, "io", "write_bytes:");
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %lld %lld %.3f %d\n", peak, read_bytes, write_bytes, seconds, code);
  return 0;
}
