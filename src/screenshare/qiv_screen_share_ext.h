// The broadcast extension's entry object: set up with the application group when the
// broadcast starts, it announces itself to the host, waits for the host's start message,
// chooses the transport (loopback socket or shared defaults), filters every sample by share
// mode, frame rate and memory, encodes video when asked to and sends the result. It follows
// the host's setting messages and ends the broadcast (through its delegate) when the host
// stops or the channel breaks.
//
// Threads: sendSampleBuffer runs on the thread that delivers samples; the lock serialises the
// share-mode reads, the frame-rate decision and the encoder. Host messages and the finishing
// steps run on the main run loop.
#ifndef SCREENSHARE_QIV_SCREEN_SHARE_EXT_H_
#define SCREENSHARE_QIV_SCREEN_SHARE_EXT_H_

#include <memory>
#include <mutex>
#include <string>

#include "screenshare/qiv_error.h"
#include "screenshare/qiv_ext_h264_encoder.h"
#include "screenshare/qiv_framerate_controller.h"
#include "screenshare/qiv_message.h"
#include "screenshare/qiv_socket_client.h"

namespace platform {
class GroupUserDefaults;
class SampleBuffer;
}  // namespace platform

class QivNotificationHelper;
class QivUserDefaultsClient;
class QivScreenShareExt;

class QivScreenShareExtDelegate {
 public:
  virtual ~QivScreenShareExtDelegate() = default;
  virtual void finishBroadcastWithError(QivScreenShareExt* /*ext*/, const QivError& /*error*/) {}
};

extern const char kQivReplayKitErrorDomain[];
// The text of an error code in the user's language ("zh..." Chinese, else English); unknown
// codes give the text of code 0.
std::string QivReplayKitErrorText(int64_t code, const std::string& language);

class QivScreenShareExt : public QivExtH264EncoderDelegate, public QivSocketClientDelegate {
 public:
  static constexpr double kMemoryBudgetMiB = 50.0;

  static QivScreenShareExt& sharedInstance();
  QivScreenShareExt();
  ~QivScreenShareExt() override;

  // The delegate is not owned. False when the group cannot be opened.
  bool setupWithAppGroup(const std::string& app_group, QivScreenShareExtDelegate* delegate);
  // type 1 video, 2 application audio, 3 microphone audio.
  void sendSampleBuffer(const platform::SampleBuffer& sample, int type);
  bool shouldDropFrame(int type);
  void finishBroadcastWithError(const QivError& error);

  void encoder(QivExtH264Encoder* encoder, const QivBroadcastPacket& packet) override;
  void socketClient(QivSocketClient* client, const QivError* error) override;

  // The transports, made by the host's start message; they live as long as this object.
  QivSocketClient* socketClient() const;
  QivUserDefaultsClient* userDefaultsClient() const;
  // The frame-rate decision of a video frame at `now_ms` (the limiter and the memory check).
  bool shouldDropVideoAt(int64_t now_ms);

 private:
  void addHostNotificationObserver();
  void onStart(const QivMessage& message);
  QivExtH264Encoder* Encoder();

  std::mutex scLock_;
  QivFramerateController frameDropper_;
  std::unique_ptr<QivExtH264Encoder> encoder_;
  std::unique_ptr<QivNotificationHelper> notificationHelper_;
  // Set on the main run loop, read on the sample thread.
  mutable std::mutex transport_mutex_;
  std::unique_ptr<QivSocketClient> socket_client_;
  std::unique_ptr<QivUserDefaultsClient> user_defaults_client_;
  QivScreenShareExtDelegate* delegate_ = nullptr;
  // Tasks on the main run loop run only while this object lives; the destructor waits for a
  // task in progress.
  struct Liveness {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

#endif  // SCREENSHARE_QIV_SCREEN_SHARE_EXT_H_
