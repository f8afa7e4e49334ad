/*
 * Maps audio session events to observer calls; route changes take the one path that involves a
 * decision. The route is first reduced to a single type, then the change reason picks which of
 * three observer methods receives it, or drops the event. The other callbacks pass straight
 * through, some without their arguments.
 */
#include "common/audio/audio_device/ios/rtc_audio_session_delegate_adapter.h"

#include "common/audio/audio_device/ios/audio_session_observer.h"
#include "common/rtcore/rtc_base/checks.h"

RTCAudioSessionDelegateAdapter::RTCAudioSessionDelegateAdapter(
    rtcore::AudioSessionObserver* observer)
    : observer_(observer) {
  // A null observer has to stop here, since the callbacks below dereference observer_ with no
  // check of their own.
  RTC_CHECK(observer) << "Invalid parameter not satisfying: observer";
}

int RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription(
    const platform::AudioRouteDescription& route) {
  // The last recognised port wins, and an unrecognised one leaves the value as it was. A headset
  // microphone followed by the built-in one gives 3, then 0.
  int input = 0;
  for (const auto& port : route.inputs) {
    const std::string& t = port.port_type;
    if (t == platform::kAudioSessionPortBuiltInMic)
      input = 0;
    else if (t == platform::kAudioSessionPortHeadsetMic)
      input = 3;
    else if (t == platform::kAudioSessionPortBluetoothLE ||
             t == platform::kAudioSessionPortBluetoothHFP ||
             t == platform::kAudioSessionPortBluetoothA2DP)
      input = 1;
  }
  int output = 0;
  for (const auto& port : route.outputs) {
    const std::string& t = port.port_type;
    if (t == platform::kAudioSessionPortBuiltInSpeaker)
      output = 5;
    else if (t == platform::kAudioSessionPortBuiltInReceiver)
      output = 4;
    else if (t == platform::kAudioSessionPortHeadphones)
      output = 3;
    else if (t == platform::kAudioSessionPortBluetoothA2DP ||
             t == platform::kAudioSessionPortBluetoothHFP ||
             t == platform::kAudioSessionPortBluetoothLE)
      output = 1;
  }
  // Equal codes cover 1/1 for Bluetooth, 3/3 for a headset and 0/0 for other. Built-in outputs
  // then win whatever the input is, which leaves 6 and 7 for headphones or Bluetooth output paired
  // with a different input.
  if (input == output) return input;
  if (output == 4 || output == 5) return output;
  if (output == 3) return kAudioRouteHeadphones;
  if (output == 1) return kAudioRouteBluetoothOutput;
  return kAudioRouteOther;
}

void RTCAudioSessionDelegateAdapter::audioSessionDidBeginInterruption(RTCAudioSession*) {
  observer_->OnInterruptionBegin();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidEndInterruption(RTCAudioSession*, bool) {
  observer_->OnInterruptionEnd();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeRoute(
    RTCAudioSession*, uint32_t reason, const platform::AudioRouteDescription& route) {
  const int type = GetRouteTypeFromRouteDescription(route);
  // Reason 5 and values above 8 match no case, so the observer hears nothing of them.
  switch (reason) {
    case 0:
    case 3:
    case 4:
    case 6:
    case 7:
      observer_->OnValidRouteChange(type);
      break;
    case 1:
    case 2:
      observer_->OnDeviceChange(type);
      break;
    case 8:
      observer_->OnRouteConfigurationChange(type);
      break;
    default:
      break;
  }
}

void RTCAudioSessionDelegateAdapter::audioSessionMediaServerReset(RTCAudioSession*) {
  observer_->OnMediaServerReset();
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeCanPlayOrRecord(RTCAudioSession*,
                                                                          bool canPlayOrRecord) {
  observer_->OnCanPlayOrRecordChange(canPlayOrRecord);
}

void RTCAudioSessionDelegateAdapter::audioSessionDidChangeOutputVolume(RTCAudioSession*, float) {
  observer_->OnChangedOutputVolume();
}
