// Forwards the session's delegate callbacks to an rtcore::AudioSessionObserver, turning each
// route description into one route type. Forwards synchronously on the delivering thread.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_

#include "common/audio/audio_device/ios/rtc_audio_session.h"

namespace rtcore {
class AudioSessionObserver;
}

// Route types.
enum AudioRouteType : int {
  kAudioRouteOther = 0,
  kAudioRouteBluetooth = 1,
  kAudioRouteHeadset = 3,
  kAudioRouteReceiver = 4,
  kAudioRouteSpeaker = 5,
  kAudioRouteHeadphones = 6,
  kAudioRouteBluetoothOutput = 7,
};

class RTCAudioSessionDelegateAdapter : public RTCAudioSessionDelegate {
 public:
  // The observer is required and must outlive the adapter.
  explicit RTCAudioSessionDelegateAdapter(rtcore::AudioSessionObserver* observer);

  static int GetRouteTypeFromRouteDescription(const platform::AudioRouteDescription& route);

  void audioSessionDidBeginInterruption(RTCAudioSession* session) override;
  void audioSessionDidEndInterruption(RTCAudioSession* session, bool shouldResumeSession) override;
  void audioSessionDidChangeRoute(RTCAudioSession* session, uint32_t reason,
                                  const platform::AudioRouteDescription& route) override;
  void audioSessionMediaServerReset(RTCAudioSession* session) override;
  void audioSessionDidChangeCanPlayOrRecord(RTCAudioSession* session,
                                            bool canPlayOrRecord) override;
  void audioSessionDidChangeOutputVolume(RTCAudioSession* session, float outputVolume) override;

 private:
  rtcore::AudioSessionObserver* const observer_;
};

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_DELEGATE_ADAPTER_H_
