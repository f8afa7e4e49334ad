/*
 * Checks the text of failed checks through death tests, which match a child process's standard
 * error against a regular expression, and checks passing comparisons and operand formatting
 * in-process.
 */
#include "common/rtcore/rtc_base/checks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace rtc {
namespace {

TEST(ChecksDeathTest, FailedComparisonPrintsBothOperands) {
  int a = 3, b = 4;
  EXPECT_DEATH(RTC_CHECK_EQ(a, b), "Check failed: a == b \\(3 vs. 4\\)");
}

TEST(ChecksDeathTest, PlainCheckReportHasTheFullLayout) {
  auto fail = [] {
    errno = 0;
    // Building the report directly fixes the file and line, and the % shows that the text is not
    // used as a format.
    FatalReport("f", 12).stream() << "Check failed: x" << std::endl
                                  << "# "
                                  << "100% sure";
  };
  EXPECT_DEATH(fail(),
               "^\n\n#\n# Fatal error in f, line 12\n# last system error: 0\n"
               "# Check failed: x\n# 100% sure\n#\n$");
}

TEST(ChecksTest, PassingChecksDoNothing) {
  RTC_CHECK(true) << "never printed";
  RTC_CHECK_LT(1u, 2ul);
  RTC_DCHECK_GE(5, 5);
  std::unique_ptr<std::string> text(FormatCheckOperands(7ul, 8u, "x < y"));
  EXPECT_EQ(*text, "x < y (7 vs. 8)");
}

TEST(ChecksTest, ByteSizedOperandsPrintInDecimal) {
  const uint8_t five = 5;
  const int8_t minus_two = -2;
  std::unique_ptr<std::string> text(FormatCheckOperands(five, minus_two, "a == b"));
  EXPECT_EQ(*text, "a == b (5 vs. -2)");
  // A char is byte-sized and prints as 65; bool is exempt from that conversion and streams as 1.
  text.reset(FormatCheckOperands('A', true, "c == d"));
  EXPECT_EQ(*text, "c == d (65 vs. 1)");
}

TEST(ChecksTest, MixedSignComparisonsKeepTheirMeaning) {
  const std::vector<int> three(3);
  RTC_CHECK_EQ(three.size(), 3);
  RTC_CHECK_LT(-1, three.size());
  RTC_CHECK_GT(three.size(), -1);
  // A plain != would convert -1 to 4294967295 and find the two equal; the sign is tested first
  // instead.
  RTC_CHECK_NE(-1, 4294967295u);
  RTC_CHECK_LE(int64_t{-5}, uint8_t{0});
  RTC_CHECK_GE(0u, -1);
}

TEST(ChecksDeathTest, MixedSignFailuresReportBothValues) {
  EXPECT_DEATH(RTC_CHECK_LT(4294967295u, -1), "4294967295u < -1 \\(4294967295 vs. -1\\)");
  EXPECT_DEATH(RTC_CHECK_EQ(-1, 4294967295u), "\\(-1 vs. 4294967295\\)");
}

}  // namespace
}  // namespace rtc
