// The forms a text file is saved in: the mark and UTF-16 taken off on the
// way in and put back on the way out, on every core for long texts.

#include "text_form.h"

#include <gtest/gtest.h>

#include <string>

#include "program.h"
#include "parallel.h"
#include "text_sink.h"

namespace {

// The byte-order mark FF FE, then the text with the low byte of each unit first: le("a") is FF FE
// 61 00. be() below is its mirror, FE FF 00 61. Both take UTF-8, so a row can give its saved bytes
// and its expected text from the same literal.
std::string le(const std::string& utf8) { return "\xFF\xFE" + utf16(utf8, false); }
std::string be(const std::string& utf8) { return "\xFE\xFF" + utf16(utf8, true); }

// A copy of its own for each call, because decode_text rewrites the vector it is given, and the
// row's bytes are still needed afterwards for decoding in pieces.
BigVector<char> vector_of(const std::string& bytes) {
  BigVector<char> vector;
  vector.append(bytes.data(), bytes.data() + bytes.size());
  return vector;
}

// Each row goes through decode_text whole, and the rows with a UTF-16 form go a second time
// through decode_utf16_to, which must come to the same result, form and text. The form is checked
// for refused rows as well, since find_text_fault needs it to explain the refusal. A zero
// character is judged by the form: it passes as a character of UTF-16, while a NUL byte in plain
// or UTF-8 marked bytes makes the file no text.
TEST(DecodeTextTest, FormsAndTexts) {
  struct Row {
    const char* name;
    std::string bytes;
    DecodeResult result;
    TextForm form;
    std::string text;  // when the result is kText
  } rows[] = {
      {"plain", "a\nb", DecodeResult::kText, TextForm::kBytes, "a\nb"},
      {"empty", "", DecodeResult::kText, TextForm::kBytes, ""},
      {"code page 1250 bytes pass", "\xF5\xE9\x8A", DecodeResult::kText, TextForm::kBytes,
       "\xF5\xE9\x8A"},
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "a\xC5\x90",
       DecodeResult::kText, TextForm::kUtf8Marked, "a\xC5\x90"},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", DecodeResult::kText, TextForm::kUtf8Marked, ""},
      {"half a UTF-8 mark is text", "\xEF\xBB", DecodeResult::kText, TextForm::kBytes, "\xEF\xBB"},
      {"UTF-16 LE", le("a\xC5\x90\xE2\x82\xAC"), DecodeResult::kText, TextForm::kUtf16Le,
       "a\xC5\x90\xE2\x82\xAC"},
      {"UTF-16 BE", be("a\xC5\x90\xE2\x82\xAC"), DecodeResult::kText, TextForm::kUtf16Be,
       "a\xC5\x90\xE2\x82\xAC"},
      {"astral character", le("x\xF0\x9F\x98\x80y"), DecodeResult::kText, TextForm::kUtf16Le,
       "x\xF0\x9F\x98\x80y"},
      {"UTF-16 mark alone", "\xFF\xFE", DecodeResult::kText, TextForm::kUtf16Le, ""},
      {"U+0000 in UTF-16 is a character", le(std::string("a\0b", 3)), DecodeResult::kText,
       TextForm::kUtf16Le, std::string("a\0b", 3)},
      {"NUL byte", std::string("a\0b", 3), DecodeResult::kNotText, TextForm::kBytes, ""},
      {"NUL behind a UTF-8 mark", std::string("\xEF\xBB\xBF\0", 4), DecodeResult::kNotText,
       TextForm::kUtf8Marked, ""},
      {"UTF-16 without a mark", utf16("join(R)", false), DecodeResult::kNotText, TextForm::kBytes,
       ""},
      {"lone high surrogate",
       "\xFF\xFE"
       "a\0\x3D\xD8"
       "b\0",
       DecodeResult::kBroken, TextForm::kUtf16Le, ""},
      {"high surrogate at the end",
       "\xFF\xFE"
       "a\0\x3D\xD8",
       DecodeResult::kBroken, TextForm::kUtf16Le, ""},
      {"lone low surrogate", "\xFE\xFF\xDE\x00", DecodeResult::kBroken, TextForm::kUtf16Be, ""},
      {"odd number of bytes",
       "\xFF\xFE"
       "a\0b",
       DecodeResult::kBroken, TextForm::kUtf16Le, ""},
  };
  for (const Row& row : rows) {
    BigVector<char> bytes = vector_of(row.bytes);
    // Starts as kBytes, so a row with a mark passes only if decode_text itself sets the form.
    TextForm form = TextForm::kBytes;
    EXPECT_EQ(decode_text(bytes, form), row.result) << row.name;
    EXPECT_EQ(form, row.form) << row.name;
    if (row.result == DecodeResult::kText) {
      // Built with its length, not from the pointer alone: a decoded text may hold a NUL, as the
      // row with U+0000 does, and would be cut short there.
      EXPECT_EQ(std::string(bytes.data(), bytes.size()), row.text) << row.name;
    }
    // UTF-16 decoded a piece at a time, as a text too large for memory
    // is: a piece never ends between the halves of a pair.
    if (row.form != TextForm::kUtf16Le && row.form != TextForm::kUtf16Be) continue;
    // Sizes in bytes. At 2 a piece has room for a single unit, so a surrogate pair, which takes 4,
    // does not fit and its halves must still come out as one character. 1 << 20 is larger than any
    // row here and takes it in one go.
    for (std::size_t piece : {2, 4, 6, 1 << 20}) {
      // A new sink for each size: Text appends, so a shared one would still hold what the size
      // before had written.
      Text text;
      TextForm pieced_form = TextForm::kBytes;
      EXPECT_EQ(decode_utf16_to(row.bytes, pieced_form, text, piece), row.result)
          << row.name << ", piece " << piece;
      EXPECT_EQ(pieced_form, row.form) << row.name << ", piece " << piece;
      if (row.result == DecodeResult::kText) {
        EXPECT_EQ(text.text, row.text) << row.name << ", piece " << piece;
      }
    }
  }
}

// Offsets count bytes from 0, lines and columns count from 1. In the row with two-byte characters,
// offset 6 has four characters before it in six bytes (2 + 1 + 1 + 2), so the column is 5. An
// offset equal to the text's size is allowed and gives the place just behind the last byte.
TEST(PlaceOfTest, LinesAndColumnsInCharacters) {
  struct Row {
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  } rows[] = {
      {"abc", 0, 1, 1},
      {"abc", 2, 1, 3},
      {"ab\ncd", 3, 2, 1},
      {"ab\r\ncd", 5, 2, 2},
      {"\xC3\xA1rv\xC3\xADz", 6, 1, 5},  // two-byte characters count once
      {"a\n\n", 3, 3, 1},                // the end of a text ending in a line end
  };
  for (const Row& row : rows) {
    const Place place = place_of(row.text, row.offset);
    EXPECT_EQ(place.line, row.line) << row.text << " @" << row.offset;
    EXPECT_EQ(place.column, row.column) << row.text << " @" << row.offset;
  }
}

// The text a refused file is read as is taken apart again to say where it
// went wrong.
TEST(TextFaultTest, SaysWhereTheFileIsNoText) {
  struct Row {
    const char* name;
    // Rows that hold a NUL give their length, because a std::string made from a bare literal ends
    // at the first NUL.
    std::string bytes;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
    std::string what;
  } rows[] = {
      {"NUL", std::string("ab\ncd\0e", 7), 5, 2, 3,
       "a NUL byte at byte offset 5: the file is not text, or UTF-16 saved without a byte-order "
       "mark"},
      {"NUL behind a UTF-8 mark", std::string("\xEF\xBB\xBFj\0", 5), 4, 1, 2,
       "a NUL byte at byte offset 4: the file is not text, or UTF-16 saved without a byte-order "
       "mark"},
      {"a high half alone", le("jo\ni") + std::string("\x00\xD8x\x00", 4), 10, 2, 2,
       "half a UTF-16 surrogate pair at byte offset 10: the file is broken UTF-16"},
      {"a low half alone, big endian", be("\xF0\x9F\x98\x80,") + std::string("\xDC\x00", 2), 8, 1,
       3, "half a UTF-16 surrogate pair at byte offset 8: the file is broken UTF-16"},
      {"a high half last", le("a") + std::string("\x3D\xD8", 2), 4, 1, 2,
       "half a UTF-16 surrogate pair at byte offset 4: the file is broken UTF-16"},
      {"an odd number of bytes", le("a\nb") + "c", 8, 2, 2,
       "an odd number of bytes: the last byte, at byte offset 8, is half a UTF-16 unit"},
  };
  for (const Row& row : rows) {
    BigVector<char> bytes = vector_of(row.bytes);
    TextForm form;
    ASSERT_NE(decode_text(bytes, form), DecodeResult::kText) << row.name;
    // The order matters: the vector is passed as decode_text left it after refusing it, together
    // with the form it set, and the offset must still come out as in the file.
    const TextFault fault = find_text_fault({bytes.data(), bytes.size()}, form);
    EXPECT_EQ(fault.offset, row.offset) << row.name;
    EXPECT_EQ(fault.place.line, row.line) << row.name;
    EXPECT_EQ(fault.place.column, row.column) << row.name;
    EXPECT_EQ(fault.what, row.what) << row.name;
  }
}

// Two writes through one sink: a mark put before each write, not just the first, would show up in
// the middle of the output. Both strings end on a whole character, so a character split between
// two writes is not tried here.
TEST(TextFormSinkTest, WritesTheMarkOnceAndTheTextInItsForm) {
  const std::string first = "\nh\xC3\xA9t\xF0\x9F\x98\x80\n";
  const std::string second = "\xE2\x82\xAC\r\n";
  struct Row {
    TextForm form;
    std::string expected;
  } rows[] = {
      {TextForm::kBytes, first + second},
      {TextForm::kUtf8Marked, "\xEF\xBB\xBF" + first + second},
      {TextForm::kUtf16Le, le(first + second)},
      {TextForm::kUtf16Be, be(first + second)},
  };
  for (const Row& row : rows) {
    Text out;
    TextFormSink sink(out, row.form);
    sink.write(first);
    sink.write(second);
    EXPECT_EQ(out.text, row.expected) << static_cast<int>(row.form);
  }
}

// Texts long enough to be cut into pieces, with two- to four-byte
// characters (and a surrogate pair) across every cut, on several threads.
TEST(TextFormTest, LongTextsGoThereAndBackOnEveryCore) {
  // A line is 12 bytes in UTF-8 (1 + 1 + 2 + 3 + 4 + 1) and 14 in UTF-16, seven units with two for
  // the pair. Neither divides a power of two, so offsets at multiples of one fall on different
  // bytes of a line.
  std::string text;
  while (text.size() < (13 << 20)) text += "a,\xC5\x91\xE2\x82\xAC\xF0\x9F\x98\x80\n";
  for (const std::size_t threads : {1, 4}) {
    set_thread_count(threads);
    for (const bool big_endian : {false, true}) {
      const std::string saved = big_endian ? be(text) : le(text);
      BigVector<char> bytes = vector_of(saved);
      TextForm form;
      ASSERT_EQ(decode_text(bytes, form), DecodeResult::kText);
      // Compared inside EXPECT_TRUE so that a failure prints the thread count and not megabytes of
      // text.
      EXPECT_TRUE(std::string_view(bytes.data(), bytes.size()) == text) << threads;
      Text out;
      TextFormSink sink(out, form);
      sink.write(text);
      EXPECT_TRUE(out.text == saved) << threads;
    }
  }
  // The thread count outlives the test and the loop leaves it at 4, so it is set again for the
  // tests that follow.
  set_thread_count(0);
}

}  // namespace
