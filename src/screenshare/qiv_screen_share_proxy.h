// The host application's end of the screen-share control messages: commands to the extension
// (start, stop, settings) and the extension's announcements (started, paused, resumed,
// finished) for the delegate, which runs on the main run loop.
#ifndef SCREENSHARE_QIV_SCREEN_SHARE_PROXY_H_
#define SCREENSHARE_QIV_SCREEN_SHARE_PROXY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_notification_helper.h"

class QivScreenShareProxyDelegate {
 public:
  virtual ~QivScreenShareProxyDelegate() = default;
  virtual void broadcastStarted() {}
  virtual void broadcastPaused() {}
  virtual void broadcastResumed() {}
  virtual void broadcastFinished() {}
};

class QivScreenShareProxy {
 public:
  // Null when the group cannot be opened. The delegate is not owned and must outlive the
  // proxy and the announcements already under way.
  static std::unique_ptr<QivScreenShareProxy> Create(const std::string& app_group,
                                                     QivScreenShareProxyDelegate* delegate);

  void setResolution(int64_t width, int64_t height);
  void setFramerate(int64_t fps);
  void setShareMode(int64_t mode);
  void setBitrate(int64_t bps, int64_t fps);
  void requiresKeyframe();
  void requiresEncoding(bool encoding);
  void requiresProfileLevel(const std::string& profile_level);
  // Sends nothing: the extension has no such setting message.
  void requiresForceLandscape(bool) {}
  void startWithConfig(const QivMessage* config);
  void startWithAppConfig(const QivAppConfigValues& config);
  void start() { startWithConfig(nullptr); }
  void stop();

  QivNotificationHelper* notificationHelper() const { return helper_.get(); }

 private:
  QivScreenShareProxy(std::unique_ptr<QivNotificationHelper> helper,
                      QivScreenShareProxyDelegate* delegate);
  void listenForMesssages();

  std::unique_ptr<QivNotificationHelper> helper_;
  QivScreenShareProxyDelegate* delegate_;
};

#endif  // SCREENSHARE_QIV_SCREEN_SHARE_PROXY_H_
