#pragma once

// Where a leg of a chain puts its rows, whether it joins in one pass or
// through files: the last leg hands them to the chain's sink (`RowsOnly`);
// the others write them to a temporary file, a line a row (`LinesSink`),
// for the next leg to probe with. Both are RowSinks, as every join's sink.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "join.h"
#include "memory_account.h"
#include "spill_files.h"
#include "tabla.h"
#include "writer.h"

// Appends a row of a join's result, as the runs of its cells, to the lines
// of a temporary file. The next join reads them as lines, or, in one pass,
// as words between white space, where an empty line would be no row at all:
// a row whose text is empty (one empty cell) is written as ",", which holds
// the same cell.
void append_line(std::string& lines, const std::string_view* runs, std::size_t count);

// Lines of rows made in memory on their way to a temporary file, whose
// memory is drawn from the account in use as they grow (a worker that
// cannot have it waits, as the blocks of formatted rows do).
class DrawnLines {
 public:
  void add(const std::string_view* runs, std::size_t count) {
    std::size_t bytes = count + 1;
    for (std::size_t r = 0; r < count; ++r) bytes += runs[r].size();
    if (text_.size() + bytes > text_.capacity()) {
      const std::size_t capacity = std::max(2 * text_.capacity(), text_.size() + bytes);
      held_.set(capacity);
      text_.reserve(capacity);
    }
    append_line(text_, runs, count);
    ++rows_;
  }
  const std::string& text() const { return text_; }
  std::size_t rows() const { return rows_; }

 private:
  MemoryAccount::Held held_{MemoryAccount::current(), 0};
  std::string text_;
  std::size_t rows_ = 0;
};

// Rows written to a temporary file, a line a row, for the next join to
// probe with: the file and the rows in it.
struct RowLines {
  std::unique_ptr<Spill> file;
  std::size_t rows = 0;
};

// A block of rows as lines, made in memory (DrawnLines).
struct LinesBlock : RowSink::Block {
  explicit LinesBlock(std::size_t columns) : columns(columns) {}
  void row(const Cell* cells) override;
  void runs(const std::string_view* runs, std::size_t count) override { lines.add(runs, count); }
  std::size_t columns;
  DrawnLines lines;
};

// Takes the rows of a join made in one pass to a temporary file.
class LinesSink : public RowSink {
 public:
  explicit LinesSink(RowLines& lines) : lines_(lines) {}
  void header(const std::vector<std::string_view>& header_texts) override {
    columns_ = header_texts.size();
  }
  std::unique_ptr<Block> block() override { return std::make_unique<LinesBlock>(columns_); }
  void add(std::unique_ptr<Block> block) override {
    const DrawnLines& lines = static_cast<const LinesBlock&>(*block).lines;
    lines_.file->write(lines.text());
    lines_.rows += lines.rows();
  }

 private:
  RowLines& lines_;
  std::size_t columns_ = 0;
};

// Hands a join's rows, but not its header, to `sink`.
class RowsOnly : public RowSink {
 public:
  explicit RowsOnly(RowSink& sink) : sink_(sink) {}
  void header(const std::vector<std::string_view>&) override {}
  std::unique_ptr<Block> block() override { return sink_.block(); }
  void add(std::unique_ptr<Block> block) override { sink_.add(std::move(block)); }

 private:
  RowSink& sink_;
};
