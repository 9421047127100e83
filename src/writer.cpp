#include "writer.h"

#include <cstring>
#include <memory>
#include <utility>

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

void kiir(std::string_view input, ByteSink& out) {
  out.write("\n");
  out.write(input);
  out.write("\n");
}

namespace {

// Rows formatted as text into a buffer that grows as needed.
class TextBlock : public RowSink::Block {
 public:
  explicit TextBlock(std::size_t columns) : columns_(columns) {}

  void row(const Cell* cells) override {
    for (std::size_t column = 0; column < columns_; ++column) {
      if (column > 0) put(',');
      append(cells[column]);
    }
    put('\n');
  }

  std::string_view text() const { return {bytes_.get(), used_}; }

 private:
  void put(char c) {
    if (used_ == capacity_) grow();
    bytes_[used_++] = c;
  }

  // Copies the cell's text byte by byte: cells are short, and their length
  // is only known at their end.
  void append(Cell cell) {
    auto next = reinterpret_cast<const unsigned char*>(cell.data());
    for (;;) {
      char* out = bytes_.get() + used_;
      char* const end = bytes_.get() + capacity_;
      while (out < end && !kCellEnd[*next]) *out++ = static_cast<char>(*next++);
      used_ = out - bytes_.get();
      if (kCellEnd[*next]) return;
      grow();
    }
  }

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ > 0) std::memcpy(larger.get(), bytes_.get(), used_);
    bytes_ = std::move(larger);
    capacity_ = capacity;
  }

  static constexpr std::size_t kFirstCapacity = 1 << 12;

  std::size_t columns_;
  std::unique_ptr<char[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

void ResultWriter::header(const std::vector<std::string_view>& header_texts) {
  columns_ = header_texts.size();
  std::string line = "result(";
  for (std::size_t column = 0; column < columns_; ++column) {
    if (column > 0) line += ", ";
    line += column_definition(header_texts[column]);
  }
  line += ")\n";
  out_.write(line);
}

std::unique_ptr<RowSink::Block> ResultWriter::block() {
  return std::make_unique<TextBlock>(columns_);
}

void ResultWriter::add(std::unique_ptr<Block> block) {
  out_.write(static_cast<const TextBlock&>(*block).text());
}
