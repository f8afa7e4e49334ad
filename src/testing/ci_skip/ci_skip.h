// A test that needs something the CI machine has (GL, nginx, ffmpeg, espeak-ng, network
// namespaces) skips where that is missing, but fails under CI (CI=true), so a dependency lost
// from the CI machine cannot turn a suite green. Written like GTEST_SKIP(), with the reason:
//
//   if (!StartNginx(&server_, &why)) MORVO_SKIP_OR_FAIL_IN_CI() << why;
//
// What CI does not promise (processor features and counts, a sanitizer's slowness, a free port)
// stays a plain GTEST_SKIP().
#ifndef TESTING_CI_SKIP_CI_SKIP_H_
#define TESTING_CI_SKIP_CI_SKIP_H_

#include <gtest/gtest.h>

namespace morvo_testing {

// A fatal failure under CI (CI=true), else a skip; and the text that opens its message.
::testing::TestPartResult::Type SkipOrFailInCi();
const char* SkipOrFailInCiText();

}  // namespace morvo_testing

#define MORVO_SKIP_OR_FAIL_IN_CI() \
  return GTEST_MESSAGE_(::morvo_testing::SkipOrFailInCiText(), ::morvo_testing::SkipOrFailInCi())

#endif  // TESTING_CI_SKIP_CI_SKIP_H_
