/*
 * Registers a filter that reverses bytes in both directions, then checks that the factory creates
 * it by id and runs its input processing. It also checks that ids are matched case-sensitively and
 * that an id never registered throws UsageError with a fixed message.
 */
#include "datasnap/transport_filter.h"

#include <gtest/gtest.h>

#include "datasnap/errors.h"

namespace datasnap {
namespace {

class ReverseFilter : public TransportFilter {
 public:
  const std::string& Id() const override { return id_; }
  // Reversal undoes itself, so input and output processing cancel out; "abc" comes back as {'c',
  // 'b', 'a'}.
  Bytes ProcessInput(ByteView clear) override { return {clear.rbegin(), clear.rend()}; }
  Bytes ProcessOutput(ByteView filtered) override { return {filtered.rbegin(), filtered.rend()}; }

 private:
  std::string id_ = "Reverse";
};

TEST(TransportFilterFactory, CreatesRegisteredFiltersAndRefusesUnknownIds) {
  TransportFilterFactory::RegisterFilter("Reverse",
                                         [] { return std::make_unique<ReverseFilter>(); });
  ASSERT_TRUE(TransportFilterFactory::IsRegistered("Reverse"));
  auto filter = TransportFilterFactory::CreateFilter("Reverse");
  EXPECT_EQ(filter->Id(), "Reverse");
  EXPECT_EQ(filter->ProcessInput(AsBytes("abc")), Bytes({'c', 'b', 'a'}));

  EXPECT_FALSE(TransportFilterFactory::IsRegistered("reverse"));  // ids are case-sensitive
  try {
    (void)TransportFilterFactory::CreateFilter("Nope");
    FAIL() << "no exception";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Transport filter 'Nope' is not registered");
  }
}

}  // namespace
}  // namespace datasnap
