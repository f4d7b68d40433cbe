// A Wine suite may run in shards (GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, set by ctest). Its
// tests start copies of their own program to run one named test each, and such a copy must run
// that test whichever shard started it. Once this program has picked its share of the tests, the
// two variables leave the environment that started programs inherit.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

class ForgetShards final : public ::testing::EmptyTestEventListener {
  // Called after the tests are filtered and sharded, before the first runs.
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    ::SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
    ::SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
  }
};

// Installed before main; the listener list owns it.
const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetShards);
  return true;
}();

}  // namespace
