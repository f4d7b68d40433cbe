// The download percentage that the progress window shows while the support module arrives.
#pragma once

#include <cstdint>
#include <optional>

namespace tendrion {

// The announced total is kept as its low 32 bits, read as a signed 32-bit number, as the
// window has always kept it: a total of 4 GiB or more shows odd percentages, by design.
[[nodiscard]] std::int32_t KeepLow32(std::int64_t total);

// count * 100 / total, truncated toward zero; nothing when total is 0. A negative total gives
// a negative percentage and a count beyond the total one above 100; both are shown as they are.
// Where count * 100 leaves the 64-bit range (counts above about 92 PB) the exact quotient is
// used and saturated to the 64-bit range instead of wrapping around.
[[nodiscard]] std::optional<std::int64_t> DownloadPercent(std::int64_t count, std::int32_t total);

}  // namespace tendrion
