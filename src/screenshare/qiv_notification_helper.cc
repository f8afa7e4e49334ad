/*
 * Carries messages over two channels of one application group: the defaults hold the JSON, and the
 * notification only signals that a name has something to read. Sending stores, synchronizes and
 * then posts; receiving goes from the observation to the stored JSON, parses it and posts a task
 * that calls the listener. The listener and observation maps share mutex_, which is released
 * before each call into the notification center and before a listener is posted.
 */
#include "screenshare/qiv_notification_helper.h"

#include "common/rtcore/rtc_base/logging.h"
#include "platform/app_group/application_group.h"
#include "platform/system/main_run_loop.h"

// Each name serves both as the defaults key and as the notification name, so both processes must
// spell it identically.
const char kQivServerStarted[] = "VARESH_CFN_ON_BROADCAST_SERVER_STARTED";
const char kQivServerFinished[] = "VARESH_CFN_ON_BROADCAST_SERVER_FINISHED";
const char kQivServerRequestKeyFrame[] = "VARESH_CFN_ON_BROADCAST_SERVER_REQUEST_KEY_FRAME";
const char kQivServerSetBpsFps[] = "VARESH_CFN_ON_BROADCAST_SERVER_SET_BPS_FPS";
const char kQivServerSetFps[] = "VARESH_CFN_ON_BROADCAST_SERVER_SET_FPS";
const char kQivServerShareModeChange[] = "VARESH_CFN_ON_BROADCAST_SERVER_SHARE_MODE_CHANGE";
const char kQivServerVideoEncoding[] = "VARESH_CFN_ON_BROADCAST_SERVER_VIDEO_ENCODING";
const char kQivServerSetResolution[] = "VARESH_CFN_ON_BROADCAST_SERVER_SET_RESOLUTION";
const char kQivServerProfileLevel[] = "VARESH_CFN_ON_BROADCAST_SERVER_PROFILE_LEVEL";
const char kQivClientStarted[] = "VARESH_CFN_ON_BROADCAST_CLIENT_STARTED";
const char kQivClientPaused[] = "VARESH_CFN_ON_BROADCAST_CLIENT_PAUSED";
const char kQivClientResumed[] = "VARESH_CFN_ON_BROADCAST_CLIENT_RESUMED";
const char kQivClientFinished[] = "VARESH_CFN_ON_BROADCAST_CLIENT_FINISHED";
const char kQivKeyVideoBps[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_BPS";
const char kQivKeyVideoFps[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_FPS";
const char kQivKeyShareMode[] = "KEY_USER_DEFAULT_SHARE_MODE";
const char kQivKeyVideoEncoding[] = "KEY_USER_DEFAULT_VIDEO_ENCODING";
const char kQivKeyVideoWidth[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_WIDTH";
const char kQivKeyVideoHeight[] = "KEY_USER_DEFAULT_VIDEO_PROFILE_HEIGHT";
const char kQivKeyProfileLevel[] = "KEY_USER_DEFAULT_PROFILE_LEVEL";
// Unlike the keys above, this one is also read directly from the defaults, by the extension when
// it handles a start message.
const char kQivKeyIpcMode[] = "KEY_USER_DEFAULT_IPC_MODE";

std::unique_ptr<QivNotificationHelper> QivNotificationHelper::Create(const std::string& app_group) {
  auto defaults = platform::GroupUserDefaults::Open(app_group);
  auto center = platform::GroupNotificationCenter::Open(app_group);
  // Both are needed; when only one opens, its unique_ptr releases it on return.
  if (!defaults || !center) return nullptr;
  return std::unique_ptr<QivNotificationHelper>(
      new QivNotificationHelper(std::move(defaults), std::move(center)));
}

QivNotificationHelper::QivNotificationHelper(
    std::unique_ptr<platform::GroupUserDefaults> defaults,
    std::unique_ptr<platform::GroupNotificationCenter> center)
    : defaults_(std::move(defaults)), center_(std::move(center)) {}

// The observers capture this, so they are removed before the maps and the mutex they use are
// destroyed.
QivNotificationHelper::~QivNotificationHelper() { center_->RemoveAllObservers(); }

void QivNotificationHelper::sendNotificationForMessage(const QivMessage* message,
                                                       const std::string& identifier) {
  // A null message skips the store, so the value already under the name stays in place and is what
  // the receiver reads.
  if (message && !identifier.empty()) {
    const std::string json = message->ToJson();
    RTC_LOG(kLogInfo) << "sendNotificationForMessage: " << json;
    defaults_->SetValue(identifier, json);
    // Must come before the post: a receiver reads the defaults as soon as it is notified and could
    // otherwise find the previous message.
    defaults_->Synchronize();
  }
  center_->Post(identifier);
}

void QivNotificationHelper::sendMessage(const QivMessage& message, const std::string& identifier) {
  sendNotificationForMessage(&message, identifier);
}

void QivNotificationHelper::sendEmptyMessageWithIdentifier(const std::string& identifier) {
  sendNotificationForMessage(nullptr, identifier);
}

void QivNotificationHelper::listenForMessageWithIdentifier(const std::string& identifier,
                                                           Listener listener) {
  if (identifier.empty()) return;
  // Zero stands for "no observation" here and in stopListeningForMessageWithIdentifier.
  int64_t old = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    listeners_[identifier] = std::move(listener);
    auto found = observations_.find(identifier);
    if (found != observations_.end()) old = found->second;
  }
  // One observation per name: the earlier one goes first.
  if (old) center_->RemoveObserver(old);
  const int64_t id = center_->AddObserver(
      identifier, [this, identifier] { didReceiveMessageNotification(identifier); });
  std::lock_guard<std::mutex> hold(mutex_);
  observations_[identifier] = id;
}

void QivNotificationHelper::stopListeningForMessageWithIdentifier(const std::string& identifier) {
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    listeners_.erase(identifier);
    auto found = observations_.find(identifier);
    if (found != observations_.end()) {
      id = found->second;
      observations_.erase(found);
    }
  }
  if (id) center_->RemoveObserver(id);
}

void QivNotificationHelper::didReceiveMessageNotification(const std::string& identifier) {
  // The notification carries nothing: the message is what the defaults hold for the name.
  QivMessage message;
  // The result is not checked, so the listener is called even when nothing usable was stored.
  QivMessage::FromJson(defaults_->ValueForKey(identifier), &message);
  Listener listener;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = listeners_.find(identifier);
    // The listener may have been removed after the notification was sent.
    if (found == listeners_.end()) return;
    // Copied so that the task keeps its own listener, whatever later happens to the map.
    listener = found->second;
  }
  platform::MainRunLoop::Shared()->PostTask([listener, message] { listener(message); });
}
