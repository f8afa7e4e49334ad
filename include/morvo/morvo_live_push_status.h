// The states of the public pusher (getLiveStatus) and of its background music.
#ifndef MORVO_MORVO_LIVE_PUSH_STATUS_H_
#define MORVO_MORVO_LIVE_PUSH_STATUS_H_

#include <cstdint>

enum MorvoLivePushStatus : int64_t {
  MorvoLivePushStatusIdle = 0,
  MorvoLivePushStatusInitialized = 1,
  MorvoLivePushStatusPreviewStarting = 2,
  MorvoLivePushStatusPreviewing = 3,
  MorvoLivePushStatusPushStarting = 4,
  MorvoLivePushStatusPushing = 5,
  MorvoLivePushStatusPushStopping = 6,
  MorvoLivePushStatusPausing = 7,
  MorvoLivePushStatusPaused = 8,
  MorvoLivePushStatusResuming = 9,
  MorvoLivePushStatusRestarting = 10,
  MorvoLivePushStatusError = 11,
};

enum MorvoLiveBGMStatus : int64_t {
  MorvoLiveBGMStatusIdle = 0,
  MorvoLiveBGMStatusPlaying = 1,
  MorvoLiveBGMStatusPaused = 2,
  MorvoLiveBGMStatusStopped = 3,
};

#endif  // MORVO_MORVO_LIVE_PUSH_STATUS_H_
