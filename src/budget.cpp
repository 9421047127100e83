/*
 * Turns a size written as text into bytes, and splits the system's memory limit between a run's
 * budget and its cached temporary files.
 */
#include "budget.h"

#include <cstdlib>
#include <limits>

#include "os.h"

std::optional<std::size_t> parse_memory_size(std::string_view text) {
  std::size_t number = 0;
  std::size_t digits = 0;
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::size_t digit = static_cast<std::size_t>(text[digits] - '0');
    // Tested before multiplying, so that number * 10 + digit cannot wrap.
    if (number > (kMost - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.front()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        return std::nullopt;
    }
    text.remove_prefix(1);
    // "4G" and "4GB" and "4GiB" alike.
    if (text == "B" || text == "iB") text = {};
  }
  // Text left over, as the "X" of "4GX", refuses the whole size, and so does a number whose high
  // bits the shift would lose.
  if (!text.empty() || number > (kMost >> shift)) return std::nullopt;
  return number << shift;
}

std::size_t memory_budget() {
  // A setting that does not parse counts as unset; "0" parses, and gives a budget of zero.
  if (const char* set = std::getenv("NATJOIN_MEMORY"))
    if (const std::optional<std::size_t> bytes = parse_memory_size(set)) return *bytes;
  const std::optional<std::size_t> limit = os::memory_limit();
  return limit ? *limit / 2 : untold_budget<std::size_t>();
}

std::size_t cache_room(std::size_t budget) {
  const std::optional<std::size_t> limit = os::memory_limit();
  // Comparing first keeps the unsigned difference from wrapping: limit 8 GiB, budget 4 GiB, room 2
  // GiB.
  return limit && *limit > budget ? (*limit - budget) / 2 : 0;
}
