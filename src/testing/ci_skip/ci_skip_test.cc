/*
 * Runs the macro under four settings of CI and captures its outcome as data, so that an expected
 * skip or fatal failure does not become this test's own result.
 */
#include "testing/ci_skip/ci_skip.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace morvo_testing {
namespace {

bool reached_after_skip = false;

// A function of its own, because the macro returns from the function it stands in.
void SkipOrFail() {
  MORVO_SKIP_OR_FAIL_IN_CI() << "no widget here";
  reached_after_skip = true;
}

TEST(SkipOrFailInCiTest, SkipsOutsideCiAndFailsUnderIt) {
  const char* before = std::getenv("CI");
  // Copied, since the pointer from getenv may not survive the setenv and unsetenv calls below.
  const std::optional<std::string> kept =
      before ? std::make_optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* ci;  // nullptr: unset
    ::testing::TestPartResult::Type expected;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"false", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    c.ci ? setenv("CI", c.ci, 1) : unsetenv("CI");
    ::testing::TestPartResultArray results;
    reached_after_skip = false;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      SkipOrFail();
    }
    // Checked after the reporter's scope has ended, so failures here reach the real test result.
    EXPECT_FALSE(reached_after_skip);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.expected);
    EXPECT_THAT(results.GetTestPartResult(0).message(), ::testing::HasSubstr("no widget here"));
  }
  kept ? setenv("CI", kept->c_str(), 1) : unsetenv("CI");
}

}  // namespace
}  // namespace morvo_testing
