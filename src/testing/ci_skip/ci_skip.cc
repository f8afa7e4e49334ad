/*
 * Reads the CI variable anew at each call to choose between skip and fatal failure, with the
 * matching message opening.
 */
#include "testing/ci_skip/ci_skip.h"

#include <cstdlib>
#include <cstring>

namespace morvo_testing {
namespace {

bool UnderCi() {
  const char* ci = std::getenv("CI");
  // Exact match: "1" or "TRUE" counts as outside CI.
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace

::testing::TestPartResult::Type SkipOrFailInCi() {
  return UnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* SkipOrFailInCiText() {
  return UnderCi() ? "missing on the CI machine, which should have it" : "";
}

}  // namespace morvo_testing
