// The kit's folders in the application's documents (here the application directory), made
// owner-only when missing.
#ifndef API_SERVICES_MORVO_LIVE_FILE_TOOLS_H_
#define API_SERVICES_MORVO_LIVE_FILE_TOOLS_H_

#include <string>

class MorvoLiveFileTools {
 public:
  static std::string getDocumnetPath();
  // Documents + "/MorvoLivePush".
  static std::string getRootFilePath();
  // Root + "/EventLog".
  static std::string getInfomationReportLogPath();
  // The kit keeps no watermark image cache: always empty.
  static std::string getWatermarkImageCachePath() { return std::string(); }
};

#endif  // API_SERVICES_MORVO_LIVE_FILE_TOOLS_H_
