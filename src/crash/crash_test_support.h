// For tests: the crash SDK initialises once per process, so tests run their cases in forked
// children.
#ifndef CRASH_CRASH_TEST_SUPPORT_H_
#define CRASH_CRASH_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/scoped_temp_dir.h"

namespace crashtest {

// Runs `body` in a child process. Other threads of the caller must hold no lock at the fork
// (a loopback server: WaitUntilIdle first). The result is the child's wait status: exit status 0 when
// no expectation failed there, 1 otherwise, or the signal that ended it.
template <typename Body>
int RunInChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Names in `dir` that start with `prefix`.
inline std::vector<std::string> FilesStartingWith(const std::string& dir,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : logtest::ListFiles(dir)) {
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace crashtest

#endif  // CRASH_CRASH_TEST_SUPPORT_H_
