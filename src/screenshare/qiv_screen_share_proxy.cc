/*
 * Turns the host's calls into messages for the extension, sent through the notification helper
 * under an identifier per command, and passes four extension announcements back to the delegate.
 * Create opens the helper, builds the proxy and subscribes before returning it, so callers receive
 * a proxy that is already listening. The setters keep no copy of what they send: the proxy's own
 * state is just the helper and the delegate pointer.
 */
#include "screenshare/qiv_screen_share_proxy.h"

std::unique_ptr<QivScreenShareProxy> QivScreenShareProxy::Create(
    const std::string& app_group, QivScreenShareProxyDelegate* delegate) {
  std::unique_ptr<QivNotificationHelper> helper = QivNotificationHelper::Create(app_group);
  if (!helper) return nullptr;
  // The constructor is private, so std::make_unique could not reach it; the plain new works
  // because Create is a member.
  std::unique_ptr<QivScreenShareProxy> proxy(new QivScreenShareProxy(std::move(helper), delegate));
  proxy->listenForMesssages();
  return proxy;
}

QivScreenShareProxy::QivScreenShareProxy(std::unique_ptr<QivNotificationHelper> helper,
                                         QivScreenShareProxyDelegate* delegate)
    : helper_(std::move(helper)), delegate_(delegate) {}

void QivScreenShareProxy::listenForMesssages() {
  // The handlers capture this copied pointer rather than the proxy, so they read no proxy members
  // when a message arrives. With a null delegate nothing is registered, while the commands still
  // go out.
  QivScreenShareProxyDelegate* delegate = delegate_;
  if (!delegate) return;
  helper_->listenForMessageWithIdentifier(
      kQivClientStarted, [delegate](const QivMessage&) { delegate->broadcastStarted(); });
  helper_->listenForMessageWithIdentifier(
      kQivClientPaused, [delegate](const QivMessage&) { delegate->broadcastPaused(); });
  helper_->listenForMessageWithIdentifier(
      kQivClientResumed, [delegate](const QivMessage&) { delegate->broadcastResumed(); });
  helper_->listenForMessageWithIdentifier(
      kQivClientFinished, [delegate](const QivMessage&) { delegate->broadcastFinished(); });
}

void QivScreenShareProxy::setResolution(int64_t width, int64_t height) {
  helper_->sendMessage(
      QivMessage().SetInt(kQivKeyVideoWidth, width).SetInt(kQivKeyVideoHeight, height),
      kQivServerSetResolution);
}

void QivScreenShareProxy::setFramerate(int64_t fps) {
  helper_->sendMessage(QivMessage().SetInt(kQivKeyVideoFps, fps), kQivServerSetFps);
}

void QivScreenShareProxy::setShareMode(int64_t mode) {
  helper_->sendMessage(QivMessage().SetInt(kQivKeyShareMode, mode), kQivServerShareModeChange);
}

void QivScreenShareProxy::setBitrate(int64_t bps, int64_t fps) {
  helper_->sendMessage(QivMessage().SetInt(kQivKeyVideoBps, bps).SetInt(kQivKeyVideoFps, fps),
                       kQivServerSetBpsFps);
}

void QivScreenShareProxy::requiresKeyframe() {
  helper_->sendEmptyMessageWithIdentifier(kQivServerRequestKeyFrame);
}

void QivScreenShareProxy::requiresEncoding(bool encoding) {
  helper_->sendMessage(QivMessage().SetBool(kQivKeyVideoEncoding, encoding),
                       kQivServerVideoEncoding);
}

void QivScreenShareProxy::requiresProfileLevel(const std::string& profile_level) {
  helper_->sendMessage(QivMessage().SetText(kQivKeyProfileLevel, profile_level),
                       kQivServerProfileLevel);
}

// A null config is allowed, since start() passes one; it goes to the helper as it is.
void QivScreenShareProxy::startWithConfig(const QivMessage* config) {
  helper_->sendNotificationForMessage(config, kQivServerStarted);
}

void QivScreenShareProxy::startWithAppConfig(const QivAppConfigValues& config) {
  // Four fields travel in this message. The bitrate in config is not among them; setBitrate sends
  // that.
  QivMessage message;
  message.SetInt(kQivKeyShareMode, config.screenShareMode)
      .SetInt(kQivKeyIpcMode, config.screenShareIPCMode)
      .SetInt(kQivKeyVideoFps, config.framerate)
      .SetBool(kQivKeyVideoEncoding, config.videoEncoding);
  startWithConfig(&message);
}

void QivScreenShareProxy::stop() { helper_->sendEmptyMessageWithIdentifier(kQivServerFinished); }
