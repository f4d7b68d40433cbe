#include "workflow/download_progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace tendrion {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();

TEST(DownloadProgress, KeepsTheLow32BitsOfTheTotal) {
  const struct {
    std::int64_t total;
    std::int32_t kept;
  } cases[] = {
      {0, 0},
      {1000, 1000},
      {kMax32, kMax32},
      {std::int64_t{1} << 31, kMin32},  // 2 GiB reads as negative
      {0xFFFFFFFFll, -1},
      {std::int64_t{1} << 32, 0},          // 4 GiB reads as nothing
      {(std::int64_t{5} << 30), 1 << 30},  // 5 GiB reads as 1 GiB
      {-1, -1},
      {kMin64, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KeepLow32(c.total), c.kept) << c.total;
}

TEST(DownloadProgress, PercentIsTruncatedTowardZero) {
  const struct {
    std::int64_t count;
    std::int32_t total;
    std::int64_t percent;
  } cases[] = {
      {0, 1000, 0},
      {9, 1000, 0},
      {999, 1000, 99},  // never rounded up
      {1000, 1000, 100},
      {1500, 1000, 150},  // more than announced: shown as it is
      {1, 3, 33},
      {2, 3, 66},
      {500, -1000, -50},  // a total past 2 GiB kept as negative
      {999, -1000, -99},  // toward zero, not toward minus infinity
      {-999, 1000, -99},
      {kMax32, kMax32, 100},
      {kMax32, kMin32, -99},
      {std::int64_t{3} << 30, KeepLow32(std::int64_t{5} << 30), 300},  // 3 of "5" GiB
      {kMax64 / 100, 1, kMax64 / 100 * 100},  // the largest count that needs no care
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadPercent(c.count, c.total), c.percent) << c.count << " / " << c.total;
  }
}

TEST(DownloadProgress, ZeroTotalGivesNoPercent) {
  for (const std::int64_t count : {std::int64_t{0}, std::int64_t{1}, kMax64, kMin64}) {
    EXPECT_EQ(DownloadPercent(count, 0), std::nullopt) << count;
  }
}

// count * 100 leaves the 64-bit range here; the exact quotient is used, saturated.
TEST(DownloadProgress, HugeCountsDoNotOverflow) {
  const struct {
    std::int64_t count;
    std::int32_t total;
    std::int64_t percent;
  } cases[] = {
      {kMax64, kMax32, 429496729800},
      {kMax64, 1000, 922337203685477580},
      {kMax64, 1, kMax64},
      {kMax64, -1, kMin64},
      {kMin64, 1, kMin64},
      {kMin64, -1, kMax64},  // the one division that traps unguarded
      {kMin64, kMin32, 429496729600},
      {kMax64 / 100 + 1, 1, kMax64},
      {kMax64 / 100 * 2, 2, kMax64 / 100 * 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadPercent(c.count, c.total), c.percent) << c.count << " / " << c.total;
  }
}

}  // namespace
}  // namespace tendrion
