#include "common/rtcore/rtc_base/checks.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rtc {
namespace {

TEST(ChecksDeathTest, FailedComparisonPrintsBothOperands) {
  int a = 3, b = 4;
  EXPECT_DEATH(RTC_CHECK_EQ(a, b), "Check failed: a == b \\(3 vs. 4\\)");
}

TEST(ChecksDeathTest, PlainCheckReportHasTheFullLayout) {
  auto fail = [] {
    errno = 0;
    FatalReport("f", 12).stream() << "Check failed: x" << std::endl << "# " << "100% sure";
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

}  // namespace
}  // namespace rtc
