// The host's delegate interfaces of the public pusher. Every method is optional (empty by
// default); the pusher passes itself first. The pusher holds delegates without owning them and
// calls none of them after destory has returned.
#ifndef API_MORVO_LIVE_PUSHER_DELEGATES_H_
#define API_MORVO_LIVE_PUSHER_DELEGATES_H_

#include <cstdint>
#include <string>

#include "api/morvo_live_push_error.h"
#include "api/morvo_live_pusher_audio_data_sample.h"
#include "api/morvo_live_video_data_sample.h"

class MorvoLivePusher;
class MorvoLivePushStatsInfo;
struct MorvoImage;

class MorvoLivePusherErrorDelegate {
 public:
  virtual ~MorvoLivePusherErrorDelegate() = default;
  virtual void onSystemError(MorvoLivePusher*, const MorvoLivePushError&) {}
  virtual void onSDKError(MorvoLivePusher*, const MorvoLivePushError&) {}
};

class MorvoLivePusherInfoDelegate {
 public:
  virtual ~MorvoLivePusherInfoDelegate() = default;
  virtual void onPreviewStarted(MorvoLivePusher*) {}
  virtual void onPreviewStoped(MorvoLivePusher*) {}
  virtual void onFirstFramePreviewed(MorvoLivePusher*) {}
  virtual void onPushStarted(MorvoLivePusher*) {}
  virtual void onPushPaused(MorvoLivePusher*) {}
  virtual void onPushResumed(MorvoLivePusher*) {}
  virtual void onPushRestart(MorvoLivePusher*) {}
  virtual void onPushStoped(MorvoLivePusher*) {}
  virtual void onPushStatistics(MorvoLivePusher*, MorvoLivePushStatsInfo*) {}
};

class MorvoLivePusherNetworkDelegate {
 public:
  virtual ~MorvoLivePusherNetworkDelegate() = default;
  virtual void onConnectFail(MorvoLivePusher*, const MorvoLivePushError&) {}
  virtual void onConnectRecovery(MorvoLivePusher*) {}
  virtual void onConnectionLost(MorvoLivePusher*) {}
  virtual void onNetworkPoor(MorvoLivePusher*) {}
  virtual void onReconnectStart(MorvoLivePusher*) {}
  virtual void onReconnectSuccess(MorvoLivePusher*) {}
  virtual void onReconnectError(MorvoLivePusher*, const MorvoLivePushError&) {}
  virtual void onSendDataTimeout(MorvoLivePusher*) {}
  virtual void onPacketsLost(MorvoLivePusher*) {}
  virtual void onSendSeiMessage(MorvoLivePusher*) {}
  // A fresh push URL before the current one expires; empty keeps the current one.
  virtual std::string onPushURLAuthenticationOverdue(MorvoLivePusher*) { return std::string(); }
};

class MorvoLivePusherBGMDelegate {
 public:
  virtual ~MorvoLivePusherBGMDelegate() = default;
  virtual void onStarted(MorvoLivePusher*) {}
  virtual void onStoped(MorvoLivePusher*) {}
  virtual void onPaused(MorvoLivePusher*) {}
  virtual void onResumed(MorvoLivePusher*) {}
  virtual void onProgress(MorvoLivePusher*, int64_t /*progress*/, int64_t /*duration*/) {}
  virtual void onCompleted(MorvoLivePusher*) {}
  virtual void onOpenFailed(MorvoLivePusher*) {}
  virtual void onDownloadTimeout(MorvoLivePusher*) {}
};

class MorvoLivePusherCustomFilterDelegate {
 public:
  virtual ~MorvoLivePusherCustomFilterDelegate() = default;
  virtual void onCreate(MorvoLivePusher*, void* /*context*/) {}
  // The texture to use from now on; the input texture by default.
  virtual int32_t onProcess(MorvoLivePusher*, int32_t texture, int32_t /*width*/,
                            int32_t /*height*/, int64_t /*extra*/) {
    return texture;
  }
  virtual void onDestory(MorvoLivePusher*) {}
  // Interactive mode: a captured frame before it is encoded; the pointers are valid during the
  // call. True when the delegate used the frame.
  virtual bool onProcessVideoSampleBuffer(MorvoLivePusher*, const MorvoLiveVideoDataSample&) {
    return false;
  }
};

class MorvoLivePusherCustomDetectorDelegate {
 public:
  virtual ~MorvoLivePusherCustomDetectorDelegate() = default;
  virtual void onCreateDetector(MorvoLivePusher*) {}
  virtual int64_t onDetectorProcess(MorvoLivePusher*, int64_t /*data*/, int32_t /*w*/,
                                    int32_t /*h*/, int32_t /*rotation*/, int32_t /*format*/,
                                    int64_t /*extra*/) {
    return 0;
  }
  virtual void onDestoryDetector(MorvoLivePusher*) {}
};

class MorvoLivePusherSnapshotDelegate {
 public:
  virtual ~MorvoLivePusherSnapshotDelegate() = default;
  // One picture of a snapshot series, upright RGBA; on a background thread of the kit.
  virtual void onSnapshot(MorvoLivePusher*, const MorvoImage& /*image*/) {}
};

class MorvoLivePusherAudioSampleDelegate {
 public:
  virtual ~MorvoLivePusherAudioSampleDelegate() = default;
  virtual void onAudioSampleCallback(MorvoLivePusher*, const MorvoLivePusherAudioDataSample&) {}
};

#endif  // API_MORVO_LIVE_PUSHER_DELEGATES_H_
