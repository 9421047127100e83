#pragma once

#include <filesystem>
#include <string>
#include <vector>

// What a run of the built program left behind.
struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs natjoin with `args` and an empty standard input (POSIX).
Outcome run_natjoin(const std::vector<std::string>& args);

// UTF-8 as UTF-16 bytes in the given byte order, made here independently of
// the program's own encoder.
std::string utf16(const std::string& utf8, bool big_endian);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
