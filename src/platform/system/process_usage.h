// CPU and memory use of this process, read from /proc: the stand-in for the mobile OS's task
// and thread information.
#ifndef PLATFORM_SYSTEM_PROCESS_USAGE_H_
#define PLATFORM_SYSTEM_PROCESS_USAGE_H_

#include <cstdint>
#include <string>

namespace platform {

// CPU time of the whole process since the previous call (since the process started on the
// first call), in percent of one core; 0 when /proc cannot be read.
float ProcessCpuPercent();

// Resident memory in bytes; 0 when /proc cannot be read.
int64_t ResidentMemoryBytes();

// Anonymous resident memory in bytes (RssAnon of /proc/self/status: heap and stacks, not
// mapped files), the process's own footprint; -1 when it cannot be read.
int64_t AnonymousResidentBytes();
// The RssAnon figure of a /proc/<pid>/status text in bytes; -1 when absent.
int64_t ParseAnonymousResidentBytes(const std::string& status_text);
// Test control: AnonymousResidentBytes answers `bytes` (a negative value: the query fails)
// until ClearAnonymousResidentBytesForTesting.
void SetAnonymousResidentBytesForTesting(int64_t bytes);
void ClearAnonymousResidentBytesForTesting();

// User plus system CPU time in clock ticks from the text of a /proc/<pid>/stat file, and the
// start time in ticks since boot; false for a text that is not in that form.
bool ParseProcessStat(const std::string& text, int64_t* cpu_ticks, int64_t* start_ticks);

}  // namespace platform

#endif  // PLATFORM_SYSTEM_PROCESS_USAGE_H_
