// Control messages between the host application and its broadcast extension: a message is a
// dictionary stored in the application group's shared defaults under the message's name and
// announced by the group's system-wide notification of the same name (which carries nothing).
// A receiver reads the stored dictionary when the notification arrives, so an empty message
// delivers whatever was stored last under that name, or none.
//
// Threads: sending runs on the caller's thread; listeners always run on the main run loop.
// Destroying the helper ends its observations; listeners already posted still run.
#ifndef SCREENSHARE_QIV_NOTIFICATION_HELPER_H_
#define SCREENSHARE_QIV_NOTIFICATION_HELPER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "screenshare/qiv_message.h"

namespace platform {
class GroupUserDefaults;
class GroupNotificationCenter;
}  // namespace platform

// Message names.
extern const char kQivServerStarted[];
extern const char kQivServerFinished[];
extern const char kQivServerRequestKeyFrame[];
extern const char kQivServerSetBpsFps[];
extern const char kQivServerSetFps[];
extern const char kQivServerShareModeChange[];
extern const char kQivServerVideoEncoding[];
extern const char kQivServerSetResolution[];
extern const char kQivServerProfileLevel[];
extern const char kQivClientStarted[];
extern const char kQivClientPaused[];
extern const char kQivClientResumed[];
extern const char kQivClientFinished[];
// Keys of the messages.
extern const char kQivKeyVideoBps[];
extern const char kQivKeyVideoFps[];
extern const char kQivKeyShareMode[];
extern const char kQivKeyVideoEncoding[];
extern const char kQivKeyVideoWidth[];
extern const char kQivKeyVideoHeight[];
extern const char kQivKeyProfileLevel[];
extern const char kQivKeyIpcMode[];

class QivNotificationHelper {
 public:
  // Receives the stored message (an empty one when none was stored).
  using Listener = std::function<void(const QivMessage& message)>;

  // Null when the group cannot be opened.
  static std::unique_ptr<QivNotificationHelper> Create(const std::string& app_group);
  ~QivNotificationHelper();

  // Stores a non-empty message under the name, then posts the name.
  void sendNotificationForMessage(const QivMessage* message, const std::string& identifier);
  void sendMessage(const QivMessage& message, const std::string& identifier);
  void sendEmptyMessageWithIdentifier(const std::string& identifier);

  // Replaces any earlier listener of the name.
  void listenForMessageWithIdentifier(const std::string& identifier, Listener listener);
  void stopListeningForMessageWithIdentifier(const std::string& identifier);

  platform::GroupUserDefaults* defaults() const { return defaults_.get(); }

 private:
  QivNotificationHelper(std::unique_ptr<platform::GroupUserDefaults> defaults,
                        std::unique_ptr<platform::GroupNotificationCenter> center);
  void didReceiveMessageNotification(const std::string& identifier);

  std::unique_ptr<platform::GroupUserDefaults> defaults_;
  std::unique_ptr<platform::GroupNotificationCenter> center_;
  std::mutex mutex_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, int64_t> observations_;
};

#endif  // SCREENSHARE_QIV_NOTIFICATION_HELPER_H_
