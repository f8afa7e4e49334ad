/*
 * Builds each folder path on its parent's path and creates the folder before returning it, so
 * asking for the event log path also creates the root folder above it.
 */
#include "api/services/morvo_live_file_tools.h"

#include "platform/system/paths.h"

std::string MorvoLiveFileTools::getDocumnetPath() { return platform::ApplicationDirectory(); }

std::string MorvoLiveFileTools::getRootFilePath() {
  const std::string path = getDocumnetPath() + "/MorvoLivePush";
  platform::MakeDirectories(path, platform::kPrivateDirMode);
  return path;
}

std::string MorvoLiveFileTools::getInfomationReportLogPath() {
  const std::string path = getRootFilePath() + "/EventLog";
  platform::MakeDirectories(path, platform::kPrivateDirMode);
  return path;
}
