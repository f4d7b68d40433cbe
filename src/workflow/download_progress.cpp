#include "workflow/download_progress.h"

#include <limits>

namespace tendrion {

std::int32_t KeepLow32(std::int64_t total) {
  // Conversion to a narrower signed type is modular since C++20.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(total));
}

std::optional<std::int64_t> DownloadPercent(std::int64_t count, std::int32_t total) {
  if (total == 0) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The one quotient below that does not fit; the exact percentage is positive and huge.
  if (count == kMin && total == -1) return kMax;
  // count = q * total + r with |r| < |total| <= 2^31, so r * 100 cannot overflow, and q and
  // r / total share their sign: the truncated count * 100 / total is q * 100 + r * 100 / total.
  const std::int64_t q = count / total;
  const std::int64_t r = count % total;
  if (q > kMax / 100) return kMax;
  if (q < kMin / 100) return kMin;
  const std::int64_t whole = q * 100;
  const std::int64_t part = r * 100 / total;
  // Adding part may still step past the range by at most 99.
  if (whole > 0 && part > kMax - whole) return kMax;
  if (whole < 0 && part < kMin - whole) return kMin;
  return whole + part;
}

}  // namespace tendrion
