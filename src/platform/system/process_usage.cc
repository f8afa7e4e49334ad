/*
 * Reads this process's CPU and memory figures from /proc and turns them into percent and bytes.
 * Parsing is kept apart from reading, so the stat and status parsers work on any text. The CPU
 * figure depends on state left by the previous call, and the anonymous memory figure can be
 * replaced by an injected value; a mutex guards each of these states.
 */
#include "platform/system/process_usage.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

// A file that cannot be opened gives an empty text, which the parsers then reject.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts from boot including time spent suspended, the same base as the start time in the stat
// file.
int64_t BootTimeNs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool ParseProcessStat(const std::string& text, int64_t* cpu_ticks, int64_t* start_ticks) {
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  int64_t utime = -1, stime = -1, start = -1;
  // Field 3 (state) is the first after the name; utime, stime and starttime are 14, 15, 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    char* end = nullptr;
    const long long value = strtoll(field.c_str(), &end, 10);
    // The whole field must be a non-negative number; "x" or "12a" becomes -1 below.
    const bool numeric = end && *end == '\0' && value >= 0;
    if (index == 14) utime = numeric ? value : -1;
    if (index == 15) stime = numeric ? value : -1;
    if (index == 22) start = numeric ? value : -1;
  }
  // A text that ends early leaves some value at -1. The outputs are then left untouched.
  if (utime < 0 || stime < 0 || start < 0) return false;
  *cpu_ticks = utime + stime;
  *start_ticks = start;
  return true;
}

float ProcessCpuPercent() {
  static std::mutex mutex;
  static int64_t last_cpu_ticks = 0;
  static int64_t last_boot_ns = -1;
  int64_t cpu_ticks = 0, start_ticks = 0;
  if (!ParseProcessStat(ReadFile("/proc/self/stat"), &cpu_ticks, &start_ticks)) return 0.0f;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return 0.0f;
  const int64_t now_ns = BootTimeNs();
  std::lock_guard<std::mutex> hold(mutex);
  // The first interval begins at the process start: at 100 ticks per second, start tick 777
  // becomes 7.77 s after boot.
  if (last_boot_ns < 0) last_boot_ns = start_ticks * (1000000000 / ticks_per_second);
  // With 100 ticks per second, 50 new ticks are 0.5 s of CPU; over 2 s of wall time that gives 25
  // percent. Several busy threads can exceed 100.
  const double cpu_s = static_cast<double>(cpu_ticks - last_cpu_ticks) / ticks_per_second;
  const double wall_s = (now_ns - last_boot_ns) / 1e9;
  last_cpu_ticks = cpu_ticks;
  last_boot_ns = now_ns;
  if (wall_s <= 0.0 || cpu_s < 0.0) return 0.0f;
  return static_cast<float>(cpu_s / wall_s * 100.0);
}

int64_t ResidentMemoryBytes() {
  long long pages_total = 0, pages_resident = 0;
  // The file counts in pages; the second number is the resident part.
  if (sscanf(ReadFile("/proc/self/statm").c_str(), "%lld %lld", &pages_total, &pages_resident) !=
      2) {
    return 0;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  return page_size > 0 ? pages_resident * page_size : 0;
}

namespace {

std::mutex g_footprint_mutex;
bool g_footprint_injected = false;
int64_t g_footprint_bytes = 0;

}  // namespace

int64_t ParseAnonymousResidentBytes(const std::string& status_text) {
  std::istringstream lines(status_text);
  std::string line;
  while (std::getline(lines, line)) {
    long long kib = 0;
    // The blank in the format matches tabs and spaces alike, and lines with another label convert
    // nothing. "RssAnon: 2048 kB" yields 2097152 bytes.
    if (sscanf(line.c_str(), "RssAnon: %lld kB", &kib) == 1) return kib * 1024;
  }
  return -1;
}

int64_t AnonymousResidentBytes() {
  {
    std::lock_guard<std::mutex> lock(g_footprint_mutex);
    // Every negative injected value is reported as -1, the same answer as a failed read.
    if (g_footprint_injected) return g_footprint_bytes < 0 ? -1 : g_footprint_bytes;
  }
  return ParseAnonymousResidentBytes(ReadFile("/proc/self/status"));
}

void SetAnonymousResidentBytesForTesting(int64_t bytes) {
  std::lock_guard<std::mutex> lock(g_footprint_mutex);
  g_footprint_injected = true;
  g_footprint_bytes = bytes;
}

void ClearAnonymousResidentBytesForTesting() {
  std::lock_guard<std::mutex> lock(g_footprint_mutex);
  g_footprint_injected = false;
}

}  // namespace platform
