// The network kit's logger and clock. Every kit line goes through NetsdkLog: a prefix with the
// level name, the tag "NETSDK", the caller's tag, and file->function:line, then the message.
// Lines reach the host's callback when one is set, the kit's logger otherwise. Any thread may
// log; deliveries are serialised and the callback runs under the logger's mutex, so it must
// not log through this logger.
#ifndef NETSDK_COMMON_NETSDK_LOGGER_H_
#define NETSDK_COMMON_NETSDK_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qivnet {

// Levels: 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR; 5 and above are never written.
constexpr int kNetsdkLogDebug = 1;
constexpr int kNetsdkLogInfo = 2;
constexpr int kNetsdkLogWarn = 3;
constexpr int kNetsdkLogError = 4;
// A minimum level of -1 switches all logging off.
constexpr int kNetsdkLogOff = -1;

using NetsdkLogCallback = void (*)(const void* user_data, unsigned level, char* line);

class NetsdkLogger {
 public:
  static NetsdkLogger& Instance();

  // True when a line of `level` would be written; callers format nothing otherwise.
  bool ShouldLog(int level) const;

  // A null callback switches back to the kit's logger; a minimum level outside -1 to 4 keeps
  // the previous one.
  void SetLogParam(void* user_data, NetsdkLogCallback callback, int min_level, bool enable_time);

  bool time_enabled() const { return enable_time_.load(std::memory_order_relaxed); }
  // Hands a finished line to the callback (or the kit's logger).
  void Deliver(int level, char* line);

  // The current parameters, so a test capture can restore them.
  void GetLogParam(void** user_data, NetsdkLogCallback* callback, int* min_level,
                   bool* enable_time);

 private:
  NetsdkLogger() = default;

  std::mutex mutex_;
  NetsdkLogCallback callback_ = nullptr;
  void* user_data_ = nullptr;
  std::atomic<int> min_level_{kNetsdkLogDebug};
  std::atomic<bool> enable_time_{true};
};

// Writes one line; `file` is cut after its last '/'. `tag` may be null or empty.
void NetsdkLog(const char* file, int line, const char* function, int level, const char* tag,
               const char* format, ...) __attribute__((format(printf, 6, 7)));

// Local time "YYYY-MM-DD hh:mm:ss.mmm" into a 64-byte buffer; nothing for null.
void FormatLogTime(char* buffer);

}  // namespace qivnet

// Monotonic nanoseconds from the host tick counter (tests move it with
// platform::ScopedFakeMonotonicClock), and the same in milliseconds.
int64_t QivnetNowNanos();
int64_t QivnetNowMillis();

// Each module defines its source name as a constant and logs through this macro, so no line
// is built below the minimum level.
#define NETSDK_LOG(source, level, tag, ...)                                     \
  do {                                                                          \
    if (::qivnet::NetsdkLogger::Instance().ShouldLog(level))                    \
      ::qivnet::NetsdkLog(source, __LINE__, __func__, level, tag, __VA_ARGS__); \
  } while (0)

#endif  // NETSDK_COMMON_NETSDK_LOGGER_H_
