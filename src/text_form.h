#pragma once

// The forms in which editors save a text file: plain bytes (UTF-8 or a code
// page such as 1250, passed on untouched), UTF-8 behind a byte-order mark,
// and UTF-16 of either byte order behind its mark. The input's form is found
// and decoded once, where the input comes in, and the output is encoded back
// into the same form where it goes out: the reader, the join and the writer
// see UTF-8 (or the plain bytes) only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.h"
#include "byte_sink.h"

enum class TextForm { kBytes, kUtf8Marked, kUtf16Le, kUtf16Be };

enum class DecodeResult {
  kText,
  kNotText,  // a NUL byte without a UTF-16 mark: UTF-16 saved without one, or no text at all
  kBroken,   // UTF-16 with half a surrogate pair or an odd number of bytes
};

// A place in a text, as an editor shows it: the line and the column, both
// from 1, the column counted in characters.
struct Place {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The place of the byte at `offset` in the UTF-8 (or plain) `text`,
// counted on from `place`, the place of the byte at `from` (<= offset), so
// that places in ascending order are found in one pass.
Place place_of(std::string_view text, std::size_t offset, std::size_t from = 0, Place place = {});

// Where a file that decode_text refused is faulty, and why: the first NUL
// byte of a file without a UTF-16 mark, or the first UTF-16 unit that is
// half a surrogate pair, or the odd last byte. `offset` counts the file's
// bytes from 0, its mark included.
struct TextFault {
  std::size_t offset = 0;
  Place place;
  std::string what;
};
// `bytes` are the file's bytes as decode_text left them, `form` what it set.
TextFault find_text_fault(std::string_view bytes, TextForm form);

// Finds the form of `bytes` by its byte-order mark, sets `form`, and leaves
// in `bytes` the text without the mark, UTF-16 turned into UTF-8. Long
// inputs are decoded on every core.
DecodeResult decode_text(BigVector<char>& bytes, TextForm& form);

// Decodes the bytes of a file that starts with a UTF-16 mark (where
// form_in_place gave nothing) to `out` as UTF-8, a piece at a time, for a
// text too large to be held twice, and sets `form`. `piece_bytes` is the bytes
// decoded at a time, which tests shrink.
DecodeResult decode_utf16_to(std::string_view bytes, TextForm& form, ByteSink& out,
                             std::size_t piece_bytes = std::size_t{32} << 20);

// The form of a text that stays where it lies (a mapped file), found by its
// mark, which is dropped from the front of `text`; nothing for UTF-16, which
// decode_text or decode_utf16_to turn into UTF-8. The caller looks for NUL
// bytes.
std::optional<TextForm> form_in_place(std::string_view& text);

// Passes what is written on to `out` in `form`: the form's mark first, then
// the text, UTF-8 turned into UTF-16 for the UTF-16 forms. Each write holds
// whole characters.
class TextFormSink : public ByteSink {
 public:
  TextFormSink(ByteSink& out, TextForm form) : out_(out), form_(form) {}
  void write(std::string_view bytes) override;

 private:
  ByteSink& out_;
  TextForm form_;
  bool marked_ = false;
  std::vector<BigVector<char>> buffers_;  // encoded pieces, kept for the next write
};
