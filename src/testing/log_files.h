// Test helper: what the kit's log files under a folder hold.
#ifndef TESTING_LOG_FILES_H_
#define TESTING_LOG_FILES_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace morvo_testing {

// Everything the regular files under `dir` (and its sub-folders) hold, one after another.
inline std::string LogFilesText(const std::string& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path());
    text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return text;
}

}  // namespace morvo_testing

#endif  // TESTING_LOG_FILES_H_
