// Text helpers shared across the core: reading which side of a double's
// range an out-of-range decimal literal falls on.
#include "core/text.h"

#include <gtest/gtest.h>

namespace kym {
namespace {

TEST(DecimalLiteralOverflows, SideOfTheRange) {
  const struct {
    std::string_view literal;
    bool overflows;
  } cases[] = {
      {"1e400", true},
      {"-1e400", true},
      {"+1e400", true},
      {"1e-400", false},
      {"-1e-400", false},
      {"1000e306", true},
      {"0.001e-322", false},
      {".5e309", true},
      {"0.5e309", true},
      {"00012e307", true},
      {"1E+99999999999999", true},
      {"1e-99999999999999", false},
      {"123456789012345678901234567890e300", true},
      {"0.0000000000000000000000000000001e-300", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decimal_literal_overflows(c.literal), c.overflows) << c.literal;
}

}  // namespace
}  // namespace kym
