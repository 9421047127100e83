/*
 * Tells a text's encoding by its byte-order mark, turns UTF-16 into UTF-8, and encodes UTF-8 into
 * a chosen form on output. decode_text replaces a buffer in memory, decode_utf16_to streams pieces
 * to a sink, and form_in_place only adjusts a view. Long texts are cut between characters into
 * pieces that are worked on in parallel and whose results are taken in order. For a text that was
 * refused, find_text_fault scans again, one unit after another, for the place and the message.
 * TextFormSink writes the mark once, then encodes each write separately.
 */
#include "text_form.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "parallel.h"

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// The fast paths read eight bytes as one number.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Bytes a piece aims at when a long text is checked or decoded on every core,
// and when one is encoded.
constexpr std::size_t kPiece = std::size_t{4} << 20;
// Each piece encoded at the same time needs a buffer of twice its size, so 1 MiB of text takes 2
// MiB per thread.
constexpr std::size_t kEncodePiece = std::size_t{1} << 20;

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The bytes 0x41 0x00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
unsigned unit_at(const unsigned char* bytes, std::size_t i, bool big_endian) {
  return big_endian ? unsigned{bytes[2 * i]} << 8 | bytes[2 * i + 1]
                    : unsigned{bytes[2 * i + 1]} << 8 | bytes[2 * i];
}

// Decodes `units` UTF-16 units into `out` (room for utf8_length bytes);
// returns the bytes written, or nothing at a broken surrogate.
std::optional<std::size_t> decode_utf16(const unsigned char* in, std::size_t units, bool big_endian,
                                        char* out) {
  char* const start = out;
  // ASCII, the bulk of most files, eight units at a time.
  const unsigned ascii_high = big_endian ? 0 : 1;
  for (std::size_t i = 0; i < units; ++i) {
    for (; kLittleEndian && i + 8 <= units; i += 8) {
      std::uint64_t first, second;
      std::memcpy(&first, in + 2 * i, 8);
      std::memcpy(&second, in + 2 * i + 8, 8);
      // A unit is ASCII when its high byte is zero and its low byte is below 0x80. Loaded as a
      // little-endian number, big-endian text has the high byte at the bottom of each 16 bits,
      // hence 0x80FF there and 0xFF80 otherwise.
      const std::uint64_t mask = big_endian ? 0x80FF80FF80FF80FFull : 0xFF80FF80FF80FF80ull;
      if (((first | second) & mask) != 0) break;
      for (std::size_t k = 0; k < 8; ++k)
        out[k] = static_cast<char>(in[2 * (i + k) + 1 - ascii_high]);
      out += 8;
    }
    // The fast loop may have used up the last unit, and unit_at would then read past the end.
    if (i == units) break;
    unsigned code = unit_at(in, i, big_endian);
    if (code < 0x80) {
      *out++ = static_cast<char>(code);
      continue;
    }
    // A high half takes its low half along below, so a low half met here has no partner.
    if (is_low_surrogate(code)) return std::nullopt;
    if (is_high_surrogate(code)) {
      if (i + 1 == units) return std::nullopt;
      const unsigned low = unit_at(in, ++i, big_endian);
      if (!is_low_surrogate(low)) return std::nullopt;
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    // The branches write all but the last byte, which the three lengths share: 0x20AC becomes E2
    // 82 here and AC after them.
    if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | code >> 6);
    } else if (code < 0x10000) {
      *out++ = static_cast<char>(0xE0 | code >> 12);
      *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | code >> 18);
      *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
      *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    }
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return static_cast<std::size_t>(out - start);
}

// The bytes that `units` UTF-16 units take in UTF-8, each half of a pair
// counted as two.
std::size_t utf8_length(const unsigned char* in, std::size_t units, bool big_endian) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const unsigned code = unit_at(in, i, big_endian);
    // A pair adds 2 + 2, the four bytes its character takes. A lone half is counted too, but
    // decode_utf16 refuses the piece that holds it.
    length += code < 0x80 ? 1 : code < 0x800 || (code >= 0xD800 && code <= 0xDFFF) ? 2 : 3;
  }
  return length;
}

// Where a run of at most `most` of the `units` UTF-16 units at `in` that
// starts at unit `from` ends, one unit further where it would end between
// the two halves of a pair.
std::size_t run_end(const unsigned char* in, std::size_t units, std::size_t from, std::size_t most,
                    bool big_endian) {
  // Needs `from` below `units` and `most` of at least 1, or `end - 1` would lie before the run.
  // With `most` 4 and a high half in unit 3, a run from 0 ends at 5.
  const std::size_t end = std::min(units, from + most);
  return end < units && is_high_surrogate(unit_at(in, end - 1, big_endian)) ? end + 1 : end;
}

// Decodes `units` UTF-16 units into `text` as UTF-8, piece by piece on
// every core. False at a broken surrogate.
bool decode_units(const unsigned char* in, std::size_t units, bool big_endian,
                  BigVector<char>& text) {
  // Piece p covers units cuts[p] up to cuts[p + 1]. An empty text leaves only the 0, which makes
  // no pieces and an empty result.
  std::vector<std::size_t> cuts{0};
  while (cuts.back() < units)
    cuts.push_back(run_end(in, units, cuts.back(), kPiece / 2, big_endian));
  // First each piece's length in UTF-8, then each piece decoded straight
  // to its place.
  const std::size_t pieces = cuts.size() - 1;
  // Running sums of the lengths: pieces of 5 and 3 bytes start at 0 and 5, and the last entry, 8,
  // is the whole size. This needs the lengths to arrive in piece order.
  std::vector<std::size_t> starts(pieces + 1, 0);
  ordered_parallel(
      pieces,
      [&](std::size_t p) {
        return utf8_length(in + 2 * cuts[p], cuts[p + 1] - cuts[p], big_endian);
      },
      [&, p = std::size_t{0}](std::size_t length) mutable {
        starts[p + 1] = starts[p] + length;
        ++p;
      });
  // The buffer gets its full size before any piece is decoded, because the threads write into it
  // side by side and it must not move.
  text.reserve(starts.back() + 1);
  text.resize_for_overwrite(starts.back());
  bool broken = false;
  ordered_parallel(
      pieces,
      [&](std::size_t p) {
        const auto size = decode_utf16(in + 2 * cuts[p], cuts[p + 1] - cuts[p], big_endian,
                                       text.data() + starts[p]);
        // A piece must fill exactly the room measured for it, or bytes between two pieces would be
        // left unset.
        return size && *size == starts[p + 1] - starts[p];
      },
      [&](bool decoded) { broken |= !decoded; });
  return !broken;
}

// The UTF-16 text behind the mark in `bytes` as UTF-8.
DecodeResult decode_utf16_text(BigVector<char>& bytes, bool big_endian) {
  // Both UTF-16 marks are two bytes long, so one size serves either order. The caller has already
  // found the mark.
  const std::size_t mark = kUtf16LeMark.size();
  if (bytes.size() % 2 != 0) return DecodeResult::kBroken;
  BigVector<char> text;
  if (!decode_units(reinterpret_cast<const unsigned char*>(bytes.data() + mark),
                    (bytes.size() - mark) / 2, big_endian, text))
    return DecodeResult::kBroken;
  // Replaced only after success: a broken text keeps its bytes and mark, which find_text_fault
  // counts its offsets from.
  bytes = std::move(text);
  return DecodeResult::kText;
}

bool holds_nul(std::string_view bytes) {
  // Rounded up, so that a short last piece is searched too: 9 MiB makes three pieces, the last of
  // 1 MiB. An empty text makes none.
  const std::size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
  bool found = false;
  ordered_parallel(
      pieces,
      [&](std::size_t p) {
        const std::size_t first = p * kPiece;
        return std::memchr(bytes.data() + first, '\0', std::min(kPiece, bytes.size() - first)) !=
               nullptr;
      },
      [&](bool nul) { found |= nul; });
  return found;
}

bool starts_with(std::string_view bytes, std::string_view mark) {
  return bytes.size() >= mark.size() && std::memcmp(bytes.data(), mark.data(), mark.size()) == 0;
}

void drop_front(BigVector<char>& bytes, std::size_t count) {
  // Source and target overlap, which memmove allows and memcpy does not. `count` must not exceed
  // the size.
  std::memmove(bytes.data(), bytes.data() + count, bytes.size() - count);
  bytes.resize_for_overwrite(bytes.size() - count);
}

// The bytes a UTF-8 character takes, from its first byte; 1 for a byte
// that starts none.
std::size_t character_length(unsigned char first) {
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and bytes from 0xF5 up only codes past
  // 0x10FFFF, so they count as starting no character.
  if (first >= 0xF0 && first <= 0xF4) return 4;
  if (first >= 0xE0) return first <= 0xEF ? 3 : 1;
  if (first >= 0xC2) return 2;
  return 1;
}

// Where the character that holds `text[at]` starts, looking back at most
// three continuation bytes.
std::size_t character_start(std::string_view text, std::size_t at) {
  // `at` must be inside the text. In "a" followed by E2 82 AC, position 3 steps back over two
  // continuation bytes to 1. Three steps are enough for the longest character, and bound the
  // search in malformed text.
  for (std::size_t back = 0; back < 3 && at > 0; ++back) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) break;
    --at;
  }
  return at;
}

void put_unit(unsigned unit, bool big_endian, char*& out) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xFF);
  *out++ = big_endian ? high : low;
  *out++ = big_endian ? low : high;
}

// Encodes `text` into `out` (room for two bytes a byte of text); returns the
// bytes written.
std::size_t encode_utf16(std::string_view text, bool big_endian, char* out) {
  const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  char* const start = out;
  // Offset of the low byte within a unit; the high byte goes to the other place, 1 - low.
  const std::size_t low = big_endian ? 1 : 0;
  std::size_t i = 0;
  while (i < size) {
    // ASCII, the bulk of most files, eight bytes at a time.
    for (; kLittleEndian && i + 8 <= size; i += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, in + i, 8);
      if ((eight & 0x8080808080808080ull) != 0) break;
      for (std::size_t k = 0; k < 8; ++k) {
        out[2 * k + low] = static_cast<char>(in[i + k]);
        out[2 * k + 1 - low] = 0;
      }
      out += 16;
    }
    if (i == size) break;
    const unsigned char first = in[i];
    if (first < 0x80) {
      put_unit(first, big_endian, out);
      ++i;
      continue;
    }
    // A character cut off by the end gets a shorter length here, which fails the comparison with
    // character_length below.
    const std::size_t length = std::min(character_length(first), size - i);
    unsigned code = length == 2 ? first & 0x1F : length == 3 ? first & 0x0F : first & 0x07;
    bool valid = length > 1 && length == character_length(first);
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (in[i + k] & 0xC0) == 0x80;
      code = code << 6 | (in[i + k] & 0x3F);
    }
    // Refuses overlong forms, encoded surrogates and codes past 0x10FFFF: ED A0 80 has the right
    // shape but gives 0xD800. Two-byte forms need no test, as 0xC2, the lowest first byte, already
    // gives 0x80 or more.
    valid = valid && !(length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) &&
            !(length == 4 && (code < 0x10000 || code > 0x10FFFF));
    // Only one byte is skipped, and the next is tried as a new start: E2 82 at the end gives two
    // replacement characters. Each costs two bytes, so the output stays within two bytes per byte
    // of text.
    if (!valid) {
      put_unit(0xFFFD, big_endian, out);
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
      // 0x200, give 0xDE00.
      put_unit(0xD800 + ((code - 0x10000) >> 10), big_endian, out);
      put_unit(0xDC00 + ((code - 0x10000) & 0x3FF), big_endian, out);
    } else {
      put_unit(code, big_endian, out);
    }
    i += length;
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

// Counts on from `from`, whose place the caller passes in `place`. Columns count characters, not
// bytes, by skipping UTF-8 continuation bytes; an offset past the end gives the place of the end.
Place place_of(std::string_view text, std::size_t offset, std::size_t from, Place place) {
  for (std::size_t i = from; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++place.column;
    }
  }
  return place;
}

// Expects bytes that were refused, in the state decode_text leaves them: without the mark for
// marked UTF-8, which is why its size is added to the offset, and with the mark for UTF-16.
// Outside UTF-16 there must be a NUL to find.
TextFault find_text_fault(std::string_view bytes, TextForm form) {
  if (form != TextForm::kUtf16Le && form != TextForm::kUtf16Be) {
    const std::size_t nul = bytes.find('\0');
    const std::size_t mark = form == TextForm::kUtf8Marked ? kUtf8Mark.size() : 0;
    return {nul + mark, place_of(bytes, nul),
            "a NUL byte at byte offset " + std::to_string(nul + mark) +
                ": the file is not text, or UTF-16 saved without a byte-order mark"};
  }
  const bool big_endian = form == TextForm::kUtf16Be;
  const auto* const in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  Place place;
  // Unit 0 is the byte-order mark, which takes no column.
  for (std::size_t i = 1; i < units; ++i) {
    const unsigned unit = unit_at(in, i, big_endian);
    const bool paired = is_high_surrogate(unit) && i + 1 < units &&
                        is_low_surrogate(unit_at(in, i + 1, big_endian));
    if (!paired && (is_high_surrogate(unit) || is_low_surrogate(unit)))
      return {2 * i, place,
              "half a UTF-16 surrogate pair at byte offset " + std::to_string(2 * i) +
                  ": the file is broken UTF-16"};
    if (unit == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
    // Steps over the low half of a pair, so the pair counts as one column and any low half the
    // loop meets is a lone one.
    i += paired;
  }
  // With every surrogate paired, an odd length is the only reason left for the refusal.
  return {bytes.size() - 1, place,
          "an odd number of bytes: the last byte, at byte offset " +
              std::to_string(bytes.size() - 1) + ", is half a UTF-16 unit"};
}

// Sets `form` before any result is returned, so a refused text can be handed to find_text_fault
// with its form. The UTF-8 mark is dropped before the search for NUL bytes.
DecodeResult decode_text(BigVector<char>& bytes, TextForm& form) {
  const std::string_view view(bytes.data(), bytes.size());
  if (starts_with(view, kUtf16LeMark) || starts_with(view, kUtf16BeMark)) {
    form = starts_with(view, kUtf16LeMark) ? TextForm::kUtf16Le : TextForm::kUtf16Be;
    return decode_utf16_text(bytes, form == TextForm::kUtf16Be);
  }
  form = TextForm::kBytes;
  if (starts_with(view, kUtf8Mark)) {
    form = TextForm::kUtf8Marked;
    drop_front(bytes, kUtf8Mark.size());
  }
  return holds_nul({bytes.data(), bytes.size()}) ? DecodeResult::kNotText : DecodeResult::kText;
}

// Expects a UTF-16 mark at the start; anything but the big-endian one is taken as little-endian.
// An odd length is refused before any output, but a broken surrogate may be found after earlier
// pieces have gone to `out`.
DecodeResult decode_utf16_to(std::string_view bytes, TextForm& form, ByteSink& out,
                             std::size_t piece_bytes) {
  const std::size_t mark = kUtf16LeMark.size();
  const bool big_endian = starts_with(bytes, kUtf16BeMark);
  form = big_endian ? TextForm::kUtf16Be : TextForm::kUtf16Le;
  if (bytes.size() % 2 != 0) return DecodeResult::kBroken;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data() + mark);
  std::size_t units = (bytes.size() - mark) / 2;
  BigVector<char> text;
  while (units > 0) {
    // At least one unit goes into each piece, so the loop advances even when `piece_bytes` is 0 or
    // 1.
    const std::size_t cut =
        run_end(in, units, 0, std::max<std::size_t>(piece_bytes / 2, 1), big_endian);
    if (!decode_units(in, cut, big_endian, text)) return DecodeResult::kBroken;
    out.write({text.data(), text.size()});
    in += 2 * cut;
    units -= cut;
  }
  return DecodeResult::kText;
}

// Nothing is returned for UTF-16, which cannot be used without decoding. A UTF-8 mark is skipped
// by moving the view, with no byte copied.
std::optional<TextForm> form_in_place(std::string_view& text) {
  if (starts_with(text, kUtf16LeMark) || starts_with(text, kUtf16BeMark)) return std::nullopt;
  if (!starts_with(text, kUtf8Mark)) return TextForm::kBytes;
  text.remove_prefix(kUtf8Mark.size());
  return TextForm::kUtf8Marked;
}

// The mark goes out with the first write, even an empty one. For UTF-16 each write must end
// between characters: halves of one split over two writes would each be encoded as broken bytes.
void TextFormSink::write(std::string_view bytes) {
  if (form_ == TextForm::kBytes) {
    out_.write(bytes);
    return;
  }
  if (!marked_) {
    marked_ = true;
    out_.write(form_ == TextForm::kUtf8Marked ? kUtf8Mark
               : form_ == TextForm::kUtf16Le  ? kUtf16LeMark
                                              : kUtf16BeMark);
  }
  if (form_ == TextForm::kUtf8Marked) {
    out_.write(bytes);
    return;
  }

  // Pieces that start and end between characters, turned on every core a
  // round at a time, each into a buffer kept from one write to the next.
  const bool big_endian = form_ == TextForm::kUtf16Be;
  const std::size_t round = std::max<std::size_t>(1, thread_count());
  if (buffers_.size() < round) buffers_.resize(round);
  while (!bytes.empty()) {
    std::vector<std::string_view> pieces;
    while (pieces.size() < round && !bytes.empty()) {
      // The cut is at most three bytes short of kEncodePiece, so no piece is empty and the loop
      // ends.
      const std::size_t cut =
          bytes.size() > kEncodePiece ? character_start(bytes, kEncodePiece) : bytes.size();
      pieces.push_back(bytes.substr(0, cut));
      bytes.remove_prefix(cut);
    }
    ordered_parallel(
        pieces.size(),
        [&](std::size_t p) {
          // One buffer per piece of the round, so no two threads share one. It only grows, and the
          // view returned points into it until the sink has taken the bytes.
          BigVector<char>& buffer = buffers_[p];
          if (buffer.size() < 2 * pieces[p].size())
            buffer.resize_for_overwrite(2 * pieces[p].size());
          return std::string_view(buffer.data(),
                                  encode_utf16(pieces[p], big_endian, buffer.data()));
        },
        [&](std::string_view encoded) { out_.write(encoded); });
  }
}
