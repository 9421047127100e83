#include "writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "parallel.h"

namespace {

// Bytes of a copy handed on at a time.
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
// Bytes written behind a copy that are held rather than waited for.
constexpr std::size_t kCopyBytesHeld = std::size_t{1} << 16;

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

void kiir(std::string_view input, ByteSink& out, std::string_view line_end, ReadPace* pace) {
  out.write(line_end);
  if (line_end == "\n") {
    // A piece at a time, however large the input: an output written behind
    // goes to the disk between writes, and one write of a mapped input
    // would hold all of it in memory first, which a control group counts.
    for (; !input.empty(); input.remove_prefix(std::min(input.size(), kCopyPiece))) {
      out.write(input.substr(0, kCopyPiece));
      if (pace) pace->reached(input.data() + std::min(input.size(), kCopyPiece));
    }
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
      piece += line_end;
      input.remove_prefix(feed + 1);
      if (piece.size() >= kCopyPiece) {
        out.write(std::exchange(piece, {}));
        if (pace) pace->reached(input.data());
      }
    }
    out.write(piece);
  }
  out.write(line_end);
}

CopyFirst::CopyFirst(std::string_view input, ByteSink& out, std::string_view line_end,
                     std::size_t lead)
    : out_(out) {
  if (thread_count() > 1) {
    if (lead > 0) pace_.emplace(input, lead);
    try {
      copier_ = std::thread([this, input, line_end] {
        try {
          kiir(input, out_, line_end, pace_ ? &*pace_ : nullptr);
        } catch (...) {
          failure_ = std::current_exception();
        }
        // Done or failed, the copy holds no reader back any more.
        if (pace_) pace_->end();
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: the copy is made here.
      pace_.reset();
    }
  }
  kiir(input, out_, line_end);
}

CopyFirst::~CopyFirst() {
  if (copier_.joinable()) copier_.join();
}

void CopyFirst::write(std::string_view bytes) {
  if (copier_.joinable() && held_.size() + bytes.size() <= kCopyBytesHeld) {
    held_ += bytes;
    return;
  }
  finish();
  out_.write(bytes);
}

void CopyFirst::finish() {
  wait();
  if (!held_.empty()) out_.write(std::exchange(held_, {}));
}

void CopyFirst::wait() {
  if (!copier_.joinable()) return;
  copier_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

namespace {

// A row's text from the runs of its cells, as append_runs makes it, written
// into room made for it: run_bytes gives its length, put_runs writes it at
// `out` and returns its end.
std::size_t run_bytes(const std::string_view* runs, std::size_t count) {
  std::size_t bytes = count > 0 ? count - 1 : 0;
  for (std::size_t r = 0; r < count; ++r) bytes += runs[r].size();
  return bytes;
}

char* put_runs(char* out, const std::string_view* runs, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    if (r > 0) *out++ = ',';
    std::memcpy(out, runs[r].data(), runs[r].size());
    out += runs[r].size();
  }
  return out;
}

// Rows formatted as text into chunks of a fixed size, which come from the
// writer's pool and go back to it with the block: after the first few
// blocks, a block's memory is neither asked for nor faulted in anew. A
// block that outgrows its chunk takes another rather than growing: the rows
// of a key with a million matches fill many chunks, each filled once,
// where one buffer grown to their size would be copied at every doubling
// and kept at its largest.
class TextBlock : public RowSink::Block {
 public:
  TextBlock(std::size_t columns, std::string_view line_end, TextBuffers& pool)
      : columns_(columns), line_end_(line_end), pool_(pool), runs_(columns) {}
  ~TextBlock() override {
    for (Chunk& chunk : chunks_) pool_.give(std::move(chunk.buffer));
  }

  // Cells that follow one another in the same text (a row's values, as the
  // input holds them) are copied as one run of bytes, commas included.
  void row(const Cell* cells) override {
    std::size_t count = 0;
    for (std::size_t column = 0; column < columns_;) {
      const char* const first = cells[column].data();
      const char* end = cell_end(first);
      while (++column < columns_ && *end == ',' && cells[column].data() == end + 1)
        end = cell_end(end + 1);
      runs_[count++] = {first, static_cast<std::size_t>(end - first)};
    }
    runs(runs_.data(), count);
  }

  void runs(const std::string_view* runs, std::size_t count) override {
    const std::size_t bytes = run_bytes(runs, count) + line_end_.size();
    if (chunks_.empty() || chunks_.back().room() < bytes) next_chunk(bytes);
    Chunk& chunk = chunks_.back();
    char* const out = put_runs(chunk.buffer.bytes.get() + chunk.used, runs, count);
    std::memcpy(out, line_end_.data(), line_end_.size());
    chunk.used += bytes;
  }

  // Hands the rows' text to `write`, a chunk at a time.
  template <class Write>
  void each_text(Write write) const {
    for (const Chunk& chunk : chunks_)
      if (chunk.used > 0) write(std::string_view(chunk.buffer.bytes.get(), chunk.used));
  }

 private:
  struct Chunk {
    TextBuffers::Buffer buffer;
    std::size_t used = 0;
    std::size_t room() const { return buffer.capacity - used; }
  };

  static const char* cell_end(const char* cell) {
    auto p = reinterpret_cast<const unsigned char*>(cell);
    while (!kCellEnd[*p]) ++p;
    return reinterpret_cast<const char*>(p);
  }

  // Starts a chunk with room for `bytes` at least: one from the pool, or a
  // new one where the pool has none, or none large enough for a row longer
  // than a chunk.
  void next_chunk(std::size_t bytes) {
    chunks_.push_back({pool_.take(bytes, MemoryAccount::current().block_bytes()), 0});
  }

  std::size_t columns_;
  std::string_view line_end_;
  TextBuffers& pool_;
  std::vector<Chunk> chunks_;
  std::vector<std::string_view> runs_;  // a row's runs of cells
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

TextBuffers::~TextBuffers() {
  for (const Buffer& buffer : free_) buffer.account->give(buffer.capacity);
}

TextBuffers::Buffer TextBuffers::take(std::size_t bytes, std::size_t size) {
  const auto given_back = [&](Buffer& found) {
    const std::lock_guard lock(mutex_);
    for (std::size_t b = free_.size(); b-- > 0;) {
      if (free_[b].capacity < bytes) continue;
      found = std::move(free_[b]);
      free_[b] = std::move(free_.back());
      free_.pop_back();
      return true;
    }
    return false;
  };
  Buffer buffer;
  if (given_back(buffer)) return buffer;
  // While the account has no room, a buffer another block gives back
  // will do as well.
  MemoryAccount& account = MemoryAccount::current();
  const std::size_t capacity = std::max(size, bytes);
  for (;;) {
    const auto some_given_back = [&] {
      const std::lock_guard lock(mutex_);
      return std::any_of(free_.begin(), free_.end(),
                         [&](const Buffer& free) { return free.capacity >= bytes; });
    };
    if (account.draw(capacity, some_given_back)) break;
    if (given_back(buffer)) return buffer;
  }
  try {
    return {std::unique_ptr<char[]>(new char[capacity]), capacity, &account};
  } catch (...) {
    account.give(capacity);
    throw;
  }
}

void TextBuffers::give(Buffer buffer) {
  if (buffer.capacity == 0) return;
  MemoryAccount* const account = buffer.account;
  {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  account->wake();
}

std::unique_ptr<RowSink::Block> ResultWriter::block() {
  return std::make_unique<TextBlock>(columns_, line_end_, buffers_);
}

void ResultWriter::add(std::unique_ptr<Block> block) {
  static_cast<const TextBlock&>(*block).each_text([&](std::string_view text) { out_.write(text); });
}

void append_runs(std::string& out, const std::string_view* runs, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r) {
    if (r > 0) out += ',';
    out += runs[r];
  }
}
