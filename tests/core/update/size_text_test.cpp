#include <gtest/gtest.h>

#include "core/update/size_text.h"

namespace varnholt {
namespace {

TEST(SizeText, DecimalCommaAndTheUnitAfterRounding) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0,0 KB"},
      {1536, "1,5 KB"},
      {1048576, "1,0 MB"},
      {1288490189, "1,2 GB"},                  // 1.2 GiB
      {1073741824ull - 1024 * 40, "1,0 GB"},   // 1023.96 MiB rounds into the next unit
      {1073741824ull - 1024 * 60, "1023,9 MB"},
      {5ull << 40, "5,0 TB"},
      {UINT64_MAX, "16777216,0 TB"},           // the largest count stays in the last unit
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace varnholt
