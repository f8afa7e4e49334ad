// The host's delegate interfaces of the public pusher. Every method is optional (empty by
// default); the pusher passes itself first. The pusher holds delegates without owning them and
// calls none of them after destory has returned. Public names keep their historical spelling
// (onPreviewStoped, onPushStoped, onDestory ...).
//
// Threads. No delegate runs on the host's thread except where said; a delegate may be called
// before the call that caused it has returned (onPreviewStarted during startPreview,
// onPushStarted during startPushWithURL, on another thread), so a host sets its own state
// before the call, not after it.
//  - Error, info (with onPushStatistics, every 2 s while pushing), network (except
//    below) and BGM delegates: the kit's engine queue "live_pusher_tid", one call at a time.
//    In interactive mode the interactive pusher's own threads deliver them, except these, which
//    come on the caller's thread during the call: onPreviewStoped of stopPreview, and
//    onReconnectError / onConnectFail for a reconnectPushAsync / restartPushAsync refused.
//  - onReconnectSuccess: the reconnect countdown's own thread, once the connection has held
//    for a few seconds; not once the push has been stopped (none follows onPushStoped).
//  - onFirstFramePreviewed: the kit's notice thread "live_pusher_notice_tid", as soon as the
//    preview's first picture is drawn, also while the engine queue is busy (a push start
//    waiting for its server), so it may come before onPreviewStarted.
//  - onPushURLAuthenticationOverdue: the thread of startPushWithURL, or the engine queue.
//  - Custom filter delegate: the kit's video processing thread, with the kit's GL context
//    current; onProcess gets and returns texture names of that context. Custom detector
//    delegate: the video processing thread too.
//  - onAudioSampleCallback: the audio capture thread, for every captured block; keep it short.
//  - onSnapshot: a background thread of the kit, one picture at a time.
// A delegate may call destory; it returns without waiting for that delegate call itself.
#ifndef MORVO_MORVO_LIVE_PUSHER_DELEGATES_H_
#define MORVO_MORVO_LIVE_PUSHER_DELEGATES_H_

#include <cstdint>
#include <string>

#include "morvo/morvo_export.h"
#include "morvo/morvo_live_push_error.h"
#include "morvo/morvo_live_pusher_audio_data_sample.h"
#include "morvo/morvo_live_video_data_sample.h"

class MorvoLivePusher;
class MorvoLivePushStatsInfo;
struct MorvoImage;

class MORVO_EXPORT MorvoLivePusherErrorDelegate {
 public:
  virtual ~MorvoLivePusherErrorDelegate() = default;
  virtual void onSystemError(MorvoLivePusher*, const MorvoLivePushError&) {}
  virtual void onSDKError(MorvoLivePusher*, const MorvoLivePushError&) {}
};

class MORVO_EXPORT MorvoLivePusherInfoDelegate {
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

class MORVO_EXPORT MorvoLivePusherNetworkDelegate {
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

class MORVO_EXPORT MorvoLivePusherBGMDelegate {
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

class MORVO_EXPORT MorvoLivePusherCustomFilterDelegate {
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

class MORVO_EXPORT MorvoLivePusherCustomDetectorDelegate {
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

class MORVO_EXPORT MorvoLivePusherSnapshotDelegate {
 public:
  virtual ~MorvoLivePusherSnapshotDelegate() = default;
  // One picture of a snapshot series, upright RGBA; on a background thread of the kit. A
  // picture that could not be made arrives as an empty image (width and height 0).
  virtual void onSnapshot(MorvoLivePusher*, const MorvoImage& /*image*/) {}
};

class MORVO_EXPORT MorvoLivePusherAudioSampleDelegate {
 public:
  virtual ~MorvoLivePusherAudioSampleDelegate() = default;
  virtual void onAudioSampleCallback(MorvoLivePusher*, const MorvoLivePusherAudioDataSample&) {}
};

#endif  // MORVO_MORVO_LIVE_PUSHER_DELEGATES_H_
