/*
 * Runs the extension's side of a broadcast. Setup registers the host listeners and announces the
 * client; the start message then picks a transport, and samples that pass the drop checks go out
 * through it, either as packets or, for video on the socket, through the encoder, whose output
 * comes back to encoder() for sending. Settings reach the sample path through the shared
 * QivAppConfig, while scLock_ guards the frame limiter and the encoder, and transport_mutex_
 * guards the transport pointers. A host stop or a socket error leads to finishBroadcastWithError,
 * which completes in a delayed task.
 */
#include "screenshare/qiv_screen_share_ext.h"

#include <cctype>
#include <cstdlib>

#include "common/rtcore/rtc_base/logging.h"
#include "platform/app_group/application_group.h"
#include "platform/system/main_run_loop.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_log_limit.h"
#include "screenshare/qiv_notification_helper.h"
#include "screenshare/qiv_user_defaults_client.h"

const char kQivReplayKitErrorDomain[] = "QivReplayKitErrorDomain";

namespace {

constexpr int64_t kFinishDelayMs = 250;
// Counter handed to QivLogThisOne for the memory-drop lines; it is shared by the whole process.
std::atomic<int64_t> g_memory_lines{0};

// The user's first preferred language: LANGUAGE's first entry, else LC_ALL, LC_MESSAGES, LANG.
std::string PreferredLanguage() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    // Variables that are set but empty are skipped. "zh_CN:en" gives "zh_CN"; without a colon,
    // find returns npos and the whole value is kept.
    if (value && *value) return std::string(value).substr(0, std::string(value).find(':'));
  }
  return "";
}

}  // namespace

std::string QivReplayKitErrorText(int64_t code, const std::string& language) {
  std::string lower = language;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // A string shorter than two characters simply compares unequal, so an empty language gives
  // English.
  const bool chinese = lower.compare(0, 2, "zh") == 0;
  static const char* const kChinese[] = {"未知错误", "投屏已结束", "主进程数据通道中断",
                                         "%@投屏服务已终止，请从%@开启投屏"};
  static const char* const kEnglish[] = {
      "Unknown error", "Screencast is stopped", "Main process data channel was interrupted",
      "%@’s screencasting service has been terminated, please start the screencasting from %@"};
  // The code indexes both tables, so they must keep the same order and length. The %@ marks in the
  // text of code 3 are returned unfilled.
  const int64_t index = code >= 0 && code <= 3 ? code : 0;
  return chinese ? kChinese[index] : kEnglish[index];
}

QivScreenShareExt& QivScreenShareExt::sharedInstance() {
  // Held by pointer so that no destructor runs at process exit while other threads may still use
  // the object.
  static QivScreenShareExt* const instance = new QivScreenShareExt();  // never released
  return *instance;
}

QivScreenShareExt::QivScreenShareExt() = default;

QivScreenShareExt::~QivScreenShareExt() {
  {
    // Comes first: taking the mutex waits for a guarded task in progress, and tasks that run later
    // find alive false and do nothing.
    std::lock_guard<std::mutex> hold(liveness_->mutex);
    liveness_->alive = false;
  }
  notificationHelper_.reset();
  // Stopped before the socket client is released, because encoded packets are sent through that
  // client.
  if (encoder_) encoder_->stop();
  socket_client_.reset();
}

// Creates the encoder on first use. Callers hold scLock_, which keeps the sample thread and the
// main run loop from creating or using it at the same time.
QivExtH264Encoder* QivScreenShareExt::Encoder() {
  if (!encoder_) encoder_ = std::make_unique<QivExtH264Encoder>(this);
  return encoder_.get();
}

bool QivScreenShareExt::setupWithAppGroup(const std::string& app_group,
                                          QivScreenShareExtDelegate* delegate) {
  std::unique_ptr<QivNotificationHelper> helper = QivNotificationHelper::Create(app_group);
  if (!helper) return false;
  delegate_ = delegate;
  notificationHelper_ = std::move(helper);
  // The listeners must be in place before the client announces itself, or the host's start message
  // could arrive with nobody to take it.
  addHostNotificationObserver();
  notificationHelper_->sendEmptyMessageWithIdentifier(kQivClientStarted);
  return true;
}

void QivScreenShareExt::addHostNotificationObserver() {
  QivNotificationHelper* helper = notificationHelper_.get();
  std::shared_ptr<Liveness> liveness = liveness_;
  // Listeners run on the main run loop, possibly after this object is gone.
  auto guarded = [liveness](std::function<void(const QivMessage&)> body) {
    return [liveness, body](const QivMessage& message) {
      std::lock_guard<std::mutex> hold(liveness->mutex);
      if (liveness->alive) body(message);
    };
  };
  QivAppConfig& config = QivAppConfig::shared();
  helper->listenForMessageWithIdentifier(
      kQivServerSetFps, guarded([&config](const QivMessage& m) {
        int64_t fps;
        // A message without the value leaves the current setting as it is.
        if (m.GetInt(kQivKeyVideoFps, &fps))
          config.modify([fps](QivAppConfigValues* v) { v->framerate = fps; });
      }));
  helper->listenForMessageWithIdentifier(kQivServerRequestKeyFrame,
                                         guarded([this](const QivMessage&) {
                                           std::lock_guard<std::mutex> hold(scLock_);
                                           Encoder()->requireKeyframe();
                                         }));
  helper->listenForMessageWithIdentifier(
      kQivServerSetBpsFps, guarded([this, &config](const QivMessage& m) {
        int64_t bps;
        if (!m.GetInt(kQivKeyVideoBps, &bps)) return;
        config.modify([bps](QivAppConfigValues* v) { v->bitrate = bps; });
        std::lock_guard<std::mutex> hold(scLock_);
        // The message carries only the bitrate; the frame rate passed along is the one already in
        // the configuration.
        Encoder()->setBitrate(bps, config.values().framerate);
      }));
  helper->listenForMessageWithIdentifier(
      kQivServerVideoEncoding, guarded([&config](const QivMessage& m) {
        bool encoding;
        if (m.GetBool(kQivKeyVideoEncoding, &encoding))
          config.modify([encoding](QivAppConfigValues* v) { v->videoEncoding = encoding; });
      }));
  helper->listenForMessageWithIdentifier(
      kQivServerShareModeChange, guarded([&config](const QivMessage& m) {
        int64_t mode;
        if (m.GetInt(kQivKeyShareMode, &mode))
          config.modify([mode](QivAppConfigValues* v) { v->screenShareMode = mode; });
      }));
  helper->listenForMessageWithIdentifier(kQivServerSetResolution,
                                         guarded([this, &config](const QivMessage& m) {
                                           // Unlike the other settings, a missing width or height
                                           // does not stop the update: both values go on to the
                                           // configuration and the encoder regardless.
                                           int64_t width = 0, height = 0;
                                           m.GetInt(kQivKeyVideoWidth, &width);
                                           m.GetInt(kQivKeyVideoHeight, &height);
                                           config.modify([=](QivAppConfigValues* v) {
                                             v->width = width;
                                             v->height = height;
                                           });
                                           std::lock_guard<std::mutex> hold(scLock_);
                                           Encoder()->setResolution(width, height);
                                         }));
  helper->listenForMessageWithIdentifier(kQivServerStarted,
                                         guarded([this](const QivMessage& m) { onStart(m); }));
  helper->listenForMessageWithIdentifier(
      kQivServerFinished, guarded([this](const QivMessage&) {
        finishBroadcastWithError(
            {kQivReplayKitErrorDomain, 1, QivReplayKitErrorText(1, PreferredLanguage())});
      }));
}

void QivScreenShareExt::onStart(const QivMessage& message) {
  QivAppConfig& config = QivAppConfig::shared();
  config.updateWithConfig(message);
  // The top-level default overrides the message's mode.
  QivMessage top;
  int64_t mode = 0;
  const std::string stored = notificationHelper_->defaults()->ValueForKey(kQivKeyIpcMode);
  // With nothing stored the mode stays 0, and atoll also gives 0 for text that does not start with
  // a number. Either way the result replaces the mode in the configuration.
  if (!stored.empty()) mode = atoll(stored.c_str());
  config.modify([mode](QivAppConfigValues* v) { v->screenShareIPCMode = mode; });
  if (QivAppConfig::isUseSocket(mode)) {
    QivSocketClient* client;
    {
      // The lock covers only the pointer read, so connect() below does not hold up sample threads
      // asking for the transport.
      std::lock_guard<std::mutex> hold(transport_mutex_);
      client = socket_client_.get();
    }
    if (client) {
      client->connect();  // again on every start message
      return;
    }
    // A new client connects before the sample threads can see it: one that is neither
    // connecting nor connected reports a closed channel, which ends the broadcast.
    auto fresh = std::make_unique<QivSocketClient>();
    fresh->setDelegate(this);
    fresh->connect();
    std::lock_guard<std::mutex> hold(transport_mutex_);
    socket_client_ = std::move(fresh);
    return;
  }
  std::lock_guard<std::mutex> hold(transport_mutex_);
  // Made once and kept for later start messages. An existing socket client is kept too;
  // sendSampleBuffer chooses between them by the configured mode.
  if (!user_defaults_client_)
    user_defaults_client_ =
        std::make_unique<QivUserDefaultsClient>(notificationHelper_->defaults());
}

// The raw pointer stays valid after the lock is released, because the client is set only once and
// released only in the destructor.
QivSocketClient* QivScreenShareExt::socketClient() const {
  std::lock_guard<std::mutex> hold(transport_mutex_);
  return socket_client_.get();
}

QivUserDefaultsClient* QivScreenShareExt::userDefaultsClient() const {
  std::lock_guard<std::mutex> hold(transport_mutex_);
  return user_defaults_client_.get();
}

// Checks run in order: share mode, frame rate, memory. A frame dropped for memory has therefore
// already been through the limiter.
bool QivScreenShareExt::shouldDropVideoAt(int64_t now_ms) {
  const QivAppConfigValues config = QivAppConfig::shared().values();
  // Bit 1 of the mode admits video and bit 2 application audio: mode 1 shares video only, 2 audio
  // only, 3 both and 0 neither.
  if (!(config.screenShareMode & 1)) return true;
  {
    std::lock_guard<std::mutex> hold(scLock_);
    if (!frameDropper_.keepFrameFlexible(static_cast<int32_t>(config.framerate), now_ms))
      return true;
  }
  const double footprint = QivDeviceUtils::memoryFootprint();
  const double threshold = QivDeviceUtils::memoryThreshold();
  // The threshold is headroom kept below the 50 MiB budget: with a threshold of 8, a footprint of
  // 41.5 passes (49.5) and one of 42 is dropped (50).
  if (footprint + threshold >= kMemoryBudgetMiB) {
    if (QivLogThisOne(&g_memory_lines)) {
      char line[128];
      snprintf(line, sizeof(line), "SC VIDEO send drop frame, Dropped coz memory issue: %.2f, %.2f",
               footprint, threshold);
      RTC_LOG(kLogWarning) << line;
    }
    return true;
  }
  return false;
}

// Microphone audio and unknown types are dropped whatever the mode; only application audio and
// video depend on the configuration.
bool QivScreenShareExt::shouldDropFrame(int type) {
  if (type == kQivDataTypeMicAudio) return true;
  if (type == kQivDataTypeAppAudio) {
    std::lock_guard<std::mutex> hold(scLock_);
    return !(QivAppConfig::shared().values().screenShareMode & 2);
  }
  if (type == kQivDataTypeVideo) return shouldDropVideoAt(QivTimeUtils::TimeMillis());
  return true;
}

void QivScreenShareExt::sendSampleBuffer(const platform::SampleBuffer& sample, int type) {
  if (shouldDropFrame(type)) return;
  // One copy serves the whole call, so the transport and encoding choices for a sample come from
  // the same settings.
  const QivAppConfigValues config = QivAppConfig::shared().values();
  if (QivAppConfig::isUseSocket(config.screenShareIPCMode)) {
    if (type == kQivDataTypeVideo && config.videoEncoding) {
      QivSocketClient* client = socketClient();
      std::lock_guard<std::mutex> hold(scLock_);
      // Nothing is coded before the connection is made: a key frame coded then would be lost
      // and the host could decode nothing up to the next one. The first frame coded once
      // connected is a key frame.
      if (!client || !client->isConnected()) {
        Encoder()->requireKeyframe();
        return;
      }
      Encoder()->encodeSampleBuffer(sample);
      return;
    }
    // Application audio, and video when encoding is off, go out as packets built directly from the
    // sample.
    std::unique_ptr<QivBroadcastPacket> packet =
        QivBroadcastPacket::packetWithSampleBuffer(sample, static_cast<uint16_t>(type));
    QivSocketClient* client = socketClient();
    if (packet && client) client->sendPacket(packet.get());
    return;
  }
  QivUserDefaultsClient* defaults_client = userDefaultsClient();
  if (!defaults_client) return;
  if (type == kQivDataTypeAppAudio) {
    std::unique_ptr<QivBroadcastPacket> packet =
        QivBroadcastPacket::audioPacketWithSampleBuffer(sample, kQivDataTypeAppAudio);
    defaults_client->sendAudioPacket(packet.get(), kQivDataTypeAppAudio);
  } else if (type == kQivDataTypeVideo) {
    QivMessage record;
    if (QivUserDefaultsPacket::packetWithSampleBuffer(sample, &record))
      defaults_client->sendVideoFrame(&record, false);
  }
}

void QivScreenShareExt::encoder(QivExtH264Encoder* encoder, const QivBroadcastPacket& packet) {
  // Anything short of a successful send, including a missing or unconnected client, makes the
  // encoder start again from a key frame.
  QivSocketClient* client = socketClient();
  // The host resumes from a picture it can decode: after a dropped frame, and once connected.
  const bool sent = client && client->isConnected() && client->sendPacket(&packet);
  if (!sent && encoder) encoder->requireKeyframe();
}

void QivScreenShareExt::socketClient(QivSocketClient*, const QivError* error) {
  // The error may be null; a default QivError is then reported.
  finishBroadcastWithError(error ? *error : QivError{});
}

void QivScreenShareExt::finishBroadcastWithError(const QivError& error) {
  // The socket closes at once, while the host notification and the delegate call follow 250 ms
  // later on the main run loop.
  if (QivSocketClient* client = socketClient()) client->disconnect();
  std::shared_ptr<Liveness> liveness = liveness_;
  // This has to be a separate task: the host's stop message arrives here with the liveness mutex
  // already held, and the task locks that mutex itself.
  platform::MainRunLoop::Shared()->PostDelayedTask(
      [this, liveness, error] {
        std::lock_guard<std::mutex> hold(liveness->mutex);
        if (!liveness->alive) return;
        if (notificationHelper_)
          notificationHelper_->sendEmptyMessageWithIdentifier(kQivClientFinished);
        if (delegate_) delegate_->finishBroadcastWithError(this, error);
      },
      kFinishDelayMs);
}
