#include "writer.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

// Bytes of a translated copy handed on at a time.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;

}  // namespace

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

void kiir(std::string_view input, ByteSink& out, std::string_view end) {
  out.write(end);
  if (end == "\n") {
    out.write(input);
  } else {
    // Line by line, in pieces of many lines.
    std::string piece;
    while (!input.empty()) {
      const std::size_t feed = input.find('\n');
      if (feed == std::string_view::npos) {
        piece += input;
        break;
      }
      const std::size_t length = feed > 0 && input[feed - 1] == '\r' ? feed - 1 : feed;
      piece.append(input.data(), length);
      piece += end;
      input.remove_prefix(feed + 1);
      if (piece.size() >= kCopyPiece) out.write(std::exchange(piece, {}));
    }
    out.write(piece);
  }
  out.write(end);
}

namespace {

// Rows formatted as text into a buffer that grows as needed. The buffer
// comes from the writer's pool and goes back to it with the block, so that
// after the first few blocks a block's memory is neither asked for, nor
// faulted in, nor grown again.
class TextBlock : public RowSink::Block {
 public:
  TextBlock(std::size_t columns, std::string_view line_end, TextBuffers& pool)
      : columns_(columns), line_end_(line_end), pool_(pool), buffer_(pool.take()) {}
  ~TextBlock() override { pool_.give(std::move(buffer_)); }

  void row(const Cell* cells) override {
    for (std::size_t column = 0; column < columns_; ++column) {
      if (column > 0) put(',');
      append(cells[column]);
    }
    for (const char c : line_end_) put(c);
  }

  std::string_view text() const { return {buffer_.bytes.get(), used_}; }

 private:
  void put(char c) {
    if (used_ == buffer_.capacity) grow();
    buffer_.bytes[used_++] = c;
  }

  // Copies the cell's text byte by byte: cells are short, and their length
  // is only known at their end.
  void append(Cell cell) {
    auto next = reinterpret_cast<const unsigned char*>(cell.data());
    for (;;) {
      char* out = buffer_.bytes.get() + used_;
      char* const end = buffer_.bytes.get() + buffer_.capacity;
      while (out < end && !kCellEnd[*next]) *out++ = static_cast<char>(*next++);
      used_ = out - buffer_.bytes.get();
      if (kCellEnd[*next]) return;
      grow();
    }
  }

  void grow() {
    const std::size_t capacity = buffer_.capacity == 0 ? kFirstCapacity : 2 * buffer_.capacity;
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (used_ > 0) std::memcpy(larger.get(), buffer_.bytes.get(), used_);
    buffer_.bytes = std::move(larger);
    buffer_.capacity = capacity;
  }

  static constexpr std::size_t kFirstCapacity = 1 << 12;

  std::size_t columns_;
  std::string_view line_end_;
  TextBuffers& pool_;
  TextBuffers::Buffer buffer_;
  std::size_t used_ = 0;
};

}  // namespace

void ResultWriter::header(const std::vector<std::string_view>& header_texts) {
  columns_ = header_texts.size();
  std::string line = "result(";
  for (std::size_t column = 0; column < columns_; ++column) {
    if (column > 0) line += ", ";
    line += column_definition(header_texts[column]);
  }
  line += ")";
  line += line_end_;
  out_.write(line);
}

TextBuffers::Buffer TextBuffers::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) return {};
  Buffer buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void TextBuffers::give(Buffer buffer) {
  if (buffer.capacity == 0) return;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

std::unique_ptr<RowSink::Block> ResultWriter::block() {
  return std::make_unique<TextBlock>(columns_, line_end_, buffers_);
}

void ResultWriter::add(std::unique_ptr<Block> block) {
  out_.write(static_cast<const TextBlock&>(*block).text());
}
