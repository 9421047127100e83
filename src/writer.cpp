#include "writer.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <utility>

#include "join.h"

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

// The output file. What is written collects in a large buffer; a full
// buffer goes to the file on a second thread while the next one fills, so
// that the system's copying of the bytes runs beside the join. One write is
// under way at a time, in order. Remembers whether any write failed. Takes
// the result relation's header and rows from the join.
class ResultFile : public RowSink {
 public:
  explicit ResultFile(const char* path)
      : path_(path), file_(std::fopen(path, "wb")), failed_(file_ == nullptr) {}
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  // A file left unfinished (memory ran out) is emptied rather than left to
  // pass for a result.
  ~ResultFile() override {
    if (file_ == nullptr) return;
    finish_write();
    std::fclose(file_);
    empty();
  }

  void header(const std::vector<std::string_view>& header_texts) override {
    columns_ = header_texts.size();
    write("result(");
    for (std::size_t column = 0; column < columns_; ++column) {
      if (column > 0) write(", ");
      write(column_definition(header_texts[column]));
    }
    write(")\n");
  }

  void row(const Cell* cells) override {
    for (std::size_t column = 0; column < columns_; ++column) {
      if (column > 0) put(',');
      write(cells[column]);
    }
    put('\n');
  }

  void put(char c) {
    if (used_ == kBufferSize) flush();
    filling_[used_++] = c;
  }

  void write(std::string_view text) {
    if (text.size() > kBufferSize - used_) {
      flush();
      if (text.size() > kBufferSize) {
        write_in_background(text);
        finish_write();
        return;
      }
    }
    std::memcpy(filling_.get() + used_, text.data(), text.size());
    used_ += text.size();
  }

  // Copies the cell's text byte by byte: cells are short, and their length
  // is only known at their end.
  void write(Cell cell) {
    const char* next = cell.data();
    for (;;) {
      char* out = filling_.get() + used_;
      char* const end = filling_.get() + kBufferSize;
      while (out < end && !kCellEnd[static_cast<unsigned char>(*next)]) *out++ = *next++;
      used_ = out - filling_.get();
      if (kCellEnd[static_cast<unsigned char>(*next)]) return;
      flush();
    }
  }

  // Writes bytes that stay in place until close(); many of them are
  // written from where they are, without a copy.
  void write_lasting(std::string_view bytes) {
    if (bytes.size() <= kBufferSize - used_) {
      write(bytes);
      return;
    }
    flush();
    write_in_background(bytes);
  }

  // Writes what is left and closes the file; returns whether every write
  // succeeded. A file whose writing failed is emptied, so that it never
  // holds a part of the output.
  bool close() {
    finish_write();
    if (!failed_ && used_ > 0 && std::fwrite(filling_.get(), 1, used_, file_) != used_)
      failed_ = true;
    used_ = 0;
    std::FILE* file = std::exchange(file_, nullptr);
    if (file != nullptr && std::fclose(file) != 0) failed_ = true;
    if (failed_) empty();
    return !failed_;
  }

 private:
  static constexpr std::size_t kBufferSize = 1 << 20;

  void flush() {
    if (used_ == 0) return;
    finish_write();
    std::swap(filling_, writing_);
    write_in_background({writing_.get(), std::exchange(used_, 0)});
  }

  // Starts writing `bytes` once the write under way has finished; writes
  // them at once where no thread can be started.
  void write_in_background(std::string_view bytes) {
    finish_write();
    if (failed_ || bytes.empty()) return;
    const auto write = [file = file_, bytes] {
      return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    };
    try {
      pending_ = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
      if (!write()) failed_ = true;
    }
  }

  void finish_write() {
    if (pending_.valid() && !pending_.get()) failed_ = true;
  }

  void empty() {
    if (std::FILE* file = std::fopen(path_, "wb")) std::fclose(file);
  }

  const char* path_;
  std::FILE* file_;
  bool failed_;
  std::unique_ptr<char[]> filling_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::unique_ptr<char[]> writing_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::size_t used_ = 0;
  std::future<bool> pending_;
  std::size_t columns_ = 0;
};

}  // namespace

bool kiir(std::string_view input, const char* output_path, const std::vector<tabla>& inputs) {
  ResultFile out(output_path);
  out.put('\n');
  out.write_lasting(input);
  out.put('\n');
  join_chain(inputs, out);
  return out.close();
}
