#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "byte_sink.h"
#include "join.h"
#include "memory_account.h"
#include "os.h"
#include "read_pace.h"

// The column definition of a header text: the blank between name and type
// put back. A text ending in 't' ends in the type int; otherwise the blank
// goes in front of the last 'c' after the first byte. Texts that fit neither
// form come out unchanged.
std::string column_definition(std::string_view header_text);

// Writes what comes before the result: an empty line, the input's text and
// one line end. Every line end written is `line_end`, the platform's; the
// input's lines are copied as a text-mode copy does: where lines end in
// "\r\n", a line read loses the '\r' in front of its '\n'.
// Tells `pace`, if given, how far the copy has read.
void kiir(std::string_view input, ByteSink& out, std::string_view line_end = os::line_end,
          ReadPace* pace = nullptr);

// Writes the copy of the input, as kiir does, on a thread of its own where
// there are several cores, so that it goes out while the indexes are built;
// what is written through this sink meanwhile follows the copy. A little of
// it (the result's header) is held until the copy ends, more waits for it.
// finish() waits for the copy and writes what is held; the destructor waits
// for the copy only. With a `lead`, the copy on its own thread sets the pace
// (read_pace.h) for the join's reads of the input, which keep within `lead`
// bytes ahead of it.
class CopyFirst : public ByteSink {
 public:
  CopyFirst(std::string_view input, ByteSink& out, std::string_view line_end = os::line_end,
            std::size_t lead = 0);
  CopyFirst(const CopyFirst&) = delete;
  CopyFirst& operator=(const CopyFirst&) = delete;
  ~CopyFirst() override;

  void write(std::string_view bytes) override;
  void finish();

 private:
  void wait();

  ByteSink& out_;
  std::optional<ReadPace> pace_;
  std::thread copier_;
  std::exception_ptr failure_;
  std::string held_;
};

// Appends a row's text, made from the runs of its cells as
// RowSink::Block::runs takes them (the runs with ',' between them), to
// `out`, without a line end.
void append_runs(std::string& out, const std::string_view* runs, std::size_t count);

// Buffers for formatted rows, taken and given back on any thread. Their
// memory is drawn from the memory account in use (MemoryAccount::current)
// as they are made, and given back as the pool goes.
class TextBuffers {
 public:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    MemoryAccount* account = nullptr;  // drawn from
  };
  TextBuffers() = default;
  TextBuffers(const TextBuffers&) = delete;
  TextBuffers& operator=(const TextBuffers&) = delete;
  ~TextBuffers();

  // A buffer of `bytes` at least: one given back earlier, or a new one of
  // `size` (or `bytes`, where that is more) once the account has it.
  Buffer take(std::size_t bytes, std::size_t size);
  void give(Buffer buffer);

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// Writes the result relation as the join chain hands it over: "result(",
// the column definitions separated by ", " and ")", then one line a row with
// the cells separated by ',', each line ended by the platform's line end. Rows are formatted on the
// threads that find them; the text goes to `out` in order.
class ResultWriter : public RowSink {
 public:
  explicit ResultWriter(ByteSink& out, std::string_view line_end = os::line_end)
      : out_(out), line_end_(line_end) {}

  void header(const std::vector<std::string_view>& header_texts) override;
  std::unique_ptr<Block> block() override;
  void add(std::unique_ptr<Block> block) override;

 private:
  ByteSink& out_;
  std::string_view line_end_;
  std::size_t columns_ = 0;
  TextBuffers buffers_;
};
