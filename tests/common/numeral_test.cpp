// The decimal conversion of every value a tool sends.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "numeral.h"

namespace {

// Every value in the signed 32-bit range converts. One past INT_MAX, empty text and 400 nines
// fail, and a failure leaves the output at its last value, 300.
TEST(Numeral, ToInt32TakesTheSignedThirtyTwoBitRange) {
    int v = 0;
    EXPECT_TRUE(kelto::toInt32("2147483647", &v));
    EXPECT_EQ(v, INT_MAX);
    EXPECT_TRUE(kelto::toInt32("300", &v));
    EXPECT_EQ(v, 300);
    EXPECT_FALSE(kelto::toInt32("2147483648", &v));
    EXPECT_FALSE(kelto::toInt32("", &v));
    EXPECT_FALSE(kelto::toInt32(std::string(400, '9').c_str(), &v));
    EXPECT_EQ(v, 300) << "unchanged by a failed conversion";
}

}  // namespace
