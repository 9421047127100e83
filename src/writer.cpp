#include "writer.h"

#include <cstdio>
#include <utility>
#include <vector>

std::string column_definition(std::string_view header_text) {
  const std::size_t size = header_text.size();
  if (size > 0 && header_text.back() == 't') {
    if (size < 3) return std::string(header_text);
    return std::string(header_text.substr(0, size - 3)) + " int";
  }
  const std::size_t c = header_text.rfind('c');
  if (c == std::string_view::npos || c == 0) return std::string(header_text);
  return std::string(header_text.substr(0, c)) + ' ' + std::string(header_text.substr(c));
}

namespace {

// Collects the output in a large buffer and hands it to the file in big
// writes; remembers whether any write failed.
class OutputFile {
 public:
  explicit OutputFile(const char* path) : file_(std::fopen(path, "wb")), failed_(file_ == nullptr) {
    buffer_.reserve(kBufferSize);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  void put(char c) {
    if (buffer_.size() == kBufferSize) flush();
    buffer_.push_back(c);
  }

  void write(std::string_view text) {
    if (buffer_.size() + text.size() > kBufferSize) {
      flush();
      if (text.size() > kBufferSize) {
        write_through(text);
        return;
      }
    }
    buffer_.insert(buffer_.end(), text.begin(), text.end());
  }

  // Flushes and closes the file; returns whether every write succeeded.
  bool close() {
    flush();
    std::FILE* file = std::exchange(file_, nullptr);
    if (file != nullptr && std::fclose(file) != 0) failed_ = true;
    return !failed_;
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;

  void flush() {
    write_through({buffer_.data(), buffer_.size()});
    buffer_.clear();
  }

  void write_through(std::string_view bytes) {
    if (failed_ || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
  }

  std::FILE* file_;
  bool failed_;
  std::vector<char> buffer_;
};

}  // namespace

bool kiir(std::string_view input, const char* output_path, const tabla& result) {
  OutputFile out(output_path);
  out.put('\n');
  out.write(input);
  out.put('\n');

  out.write("result(");
  for (std::size_t column = 0; column < result.oszlopok; ++column) {
    if (column > 0) out.write(", ");
    out.write(column_definition(result.header(column)));
  }
  out.write(")\n");

  for (std::size_t row = 1; row < result.sorok; ++row) {
    for (std::size_t column = 0; column < result.oszlopok; ++column) {
      if (column > 0) out.put(',');
      out.write(result.cell(row, column).text());
    }
    out.put('\n');
  }
  return out.close();
}
