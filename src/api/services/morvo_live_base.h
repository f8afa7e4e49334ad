// Process-wide settings of the kit, usable before any pusher exists: the engine version and
// the log level, console output and log files of every engine.
#ifndef API_SERVICES_MORVO_LIVE_BASE_H_
#define API_SERVICES_MORVO_LIVE_BASE_H_

#include <cstdint>
#include <string>

class MorvoLiveBase {
 public:
  static std::string getSDKVersion();
  // Setting the level already in force does nothing.
  static void setLogLevel(int32_t level);
  static void setConsoleEnable(bool enabled);
  // The directory of the log files and the size cap of one part; false when file logging
  // could not be started.
  static bool setLogPath(const std::string& path, int32_t max_part_file_size_kb);
};

#endif  // API_SERVICES_MORVO_LIVE_BASE_H_
