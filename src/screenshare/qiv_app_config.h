// The extension's process-wide screen-share configuration. Share mode bit 0 shares video, bit 1
// application audio; IPC modes 0 and 1 use the loopback socket, any other the shared
// defaults.
//
// Threads: any; each value is read and written whole under the configuration's lock.
#ifndef SCREENSHARE_QIV_APP_CONFIG_H_
#define SCREENSHARE_QIV_APP_CONFIG_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "screenshare/qiv_message.h"

struct QivAppConfigValues {
  int64_t screenShareIPCMode = 0;
  int64_t screenShareMode = 0;
  bool videoEncoding = true;
  int64_t bitrate = 2560000;
  int64_t framerate = 5;
  int64_t width = 0;
  int64_t height = 0;
  int64_t blockSize = 4;
  std::string profileLevel;  // the platform's H.264 Main profile, automatic level
};

class QivAppConfig {
 public:
  static QivAppConfig& shared();
  QivAppConfig();

  QivAppConfigValues values() const;
  void modify(const std::function<void(QivAppConfigValues*)>& change);
  // Applies the keys present, in a fixed order; an empty message changes nothing.
  void updateWithConfig(const QivMessage& config);
  // Back to the values at creation.
  void ResetForTesting();

  static bool isUseSocket(int64_t mode) { return static_cast<uint64_t>(mode) < 2; }

 private:
  mutable std::mutex mutex_;
  QivAppConfigValues values_;
};

#endif  // SCREENSHARE_QIV_APP_CONFIG_H_
