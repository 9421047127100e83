// Files, folders and texts for the tests, on any platform.

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "program.h"

// A file that cannot be opened reads as "", so a test sees a missing output as an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// test runs the program.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = std::filesystem::temp_directory_path() /
            ("natjoin-test-" + std::to_string(random()) + std::to_string(random()));
    // False means the name is already taken, so another is drawn.
    if (std::filesystem::create_directory(path_)) return;
  }
  throw std::runtime_error("no folder for the test");
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Expects well-formed UTF-8 and adds no byte order mark; callers put one in front.
std::string utf16(const std::string& utf8, bool big_endian) {
  std::string out;
  const auto put = [&](unsigned unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto first = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    // The euro sign, E2 82 AC: length 3 leaves 2 of the first byte, then 0x82, then 0x20AC.
    unsigned code = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) code = code << 6 | (utf8[i + k] & 0x3F);
    i += length;
    // Past 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, giving D83D and DE00.
    if (code >= 0x10000) {
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}
