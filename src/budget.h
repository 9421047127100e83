#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// How much memory a run may use: NATJOIN_MEMORY where it is set (a number
// of bytes, or with K, M, G or T behind it for KiB, MiB, GiB or TiB: "512M",
// "4G"); otherwise half of what the system lets the process have
// (os::memory_limit), which leaves the other half for the system's cache of
// the files being read and written; 4 GiB where the system does not tell.
std::size_t memory_budget();

// How many bytes of temporary files a run on `budget` may leave in the
// system's cache of files: half of what the system lets the process have
// beside the budget (the other half is for the pages of the input and the
// output); none where the system does not tell.
std::size_t cache_room(std::size_t budget);

// The budget where the system does not tell: 4 GiB, or all that a smaller
// size type counts (4 << 30 would wrap to nothing in 32 bits).
template <class Size>
constexpr Size untold_budget() {
  return static_cast<Size>(
      std::min<std::uint64_t>(std::uint64_t{4} << 30, std::numeric_limits<Size>::max()));
}

// A size as NATJOIN_MEMORY takes it; nothing for anything else.
std::optional<std::size_t> parse_memory_size(std::string_view text);
