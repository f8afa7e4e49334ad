/*
 * Collects a fatal report in a string stream and, when the object is destroyed, writes it to
 * standard error and aborts.
 */
#include "common/rtcore/rtc_base/checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rtc {

FatalReport::FatalReport(const char* file, int line) { WriteHead(file, line); }

FatalReport::FatalReport(const char* file, int line, std::string* failed_comparison) {
  WriteHead(file, line);
  stream_ << "Check failed: " << *failed_comparison << std::endl << "# ";
  delete failed_comparison;
}

void FatalReport::WriteHead(const char* file, int line) {
  // Read before any streaming, which could change errno.
  const int last_error = errno;
  stream_ << std::endl
          << std::endl
          << "#" << std::endl
          << "# Fatal error in " << file << ", line " << line << std::endl
          << "# last system error: " << last_error << std::endl
          << "# ";
}

// Runs at the end of the check's full expression, once the caller's `<<` text is in the stream.
FatalReport::~FatalReport() {
  fflush(stdout);
  fflush(stderr);
  stream_ << std::endl << "#" << std::endl;
  const std::string text = stream_.str();
  fwrite(text.data(), 1, text.size(), stderr);  // verbatim, never as a format
  fflush(stderr);
  abort();
}

}  // namespace rtc
