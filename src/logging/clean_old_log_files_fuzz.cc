// Feeds arbitrary names (and prefixes) to the log-file name parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/clean_old_log_files.h"

// The first newline splits the input, so "rtc_\n2024" gives prefix "rtc_" and name "2024"; without
// one the prefix is empty. Later newlines stay in the name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string prefix = split == std::string::npos ? "" : input.substr(0, split);
  const std::string name = split == std::string::npos ? input : input.substr(split + 1);
  int64_t seconds = 0;
  // The result is ignored: only a crash or a sanitizer report counts.
  ParseLogFileTime(name, prefix, &seconds);
  return 0;
}
