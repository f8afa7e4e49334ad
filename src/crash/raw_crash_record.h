// The raw crash record: what a fault handler writes with async-signal-safe calls only (a
// directory descriptor opened beforehand, static buffers, write(2)), and what the next start
// reads back to build the full report. One text file ".crash_raw_<pid>_<time>" per crash:
// "key value" lines, then the line "maps" and a copy of /proc/self/maps. A "thread" line may
// be followed by that thread's frames ("tframe <tid> <hex address>"), innermost first.
#ifndef CRASH_RAW_CRASH_RECORD_H_
#define CRASH_RAW_CRASH_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace avbase {
namespace crash {

inline constexpr char kRawRecordPrefix[] = ".crash_raw_";
constexpr size_t kRawMaxFrames = 128;
// Largest record read back; a larger file is not a record of ours.
constexpr size_t kRawMaxRecordBytes = 8 * 1024 * 1024;

struct RawThread {
  int64_t tid = 0;
  bool crashed = false;
  std::string name;
  std::vector<uint64_t> frames;  // of a thread other than the crashed one; may be empty
};

struct RawCrashRecord {
  int32_t type = 0;
  int64_t signal = 0;
  int64_t code = 0;
  int32_t exceptionType = 0;
  int64_t time = 0;
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t startMicros = 0;
  std::string processName;
  std::string executablePath;
  std::string module;
  std::string exceptionName;
  std::string exceptionReason;
  std::vector<std::string> filterModules;
  std::map<std::string, std::string> businessInfo;
  std::vector<uint64_t> frames;
  std::vector<RawThread> threads;
  std::string maps;
};

// False when the text is not a complete record.
bool ParseRawCrashRecord(const std::string& text, RawCrashRecord* out);

// The writer's state is process-wide and static, so the handlers allocate nothing.
class RawCrashWriter {
 public:
  // Outside any handler: opens the directory, notes the process facts and the address ranges
  // of the images whose names hold one of the modules (in their order). False when the
  // directory cannot be opened.
  static bool Prepare(const std::string& dir, const std::vector<std::string>& modules,
                      const std::map<std::string, std::string>& business);
  static void Close();

  // Async-signal-safe. The first module (in order) that one of the frames falls in, or -1.
  static int MatchModule(const uintptr_t* frames, size_t count);
  // Async-signal-safe. Writes a record when a frame falls in a module; true when written.
  // `exception_name` and `exception_reason` may be null.
  static bool Write(int32_t type, int64_t signal, int64_t code, int32_t exception_type,
                    const uintptr_t* frames, size_t count, const char* exception_name,
                    const char* exception_reason);
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_RAW_CRASH_RECORD_H_
