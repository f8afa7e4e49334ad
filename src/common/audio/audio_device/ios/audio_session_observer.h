// Receiver of audio session events inside the audio device (the iOS device implements it).
// The calls arrive on whatever thread the session notifies on.
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_OBSERVER_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_OBSERVER_H_

namespace rtcore {

class AudioSessionObserver {
 public:
  virtual void OnInterruptionBegin() = 0;
  virtual void OnInterruptionEnd() = 0;
  virtual void OnValidRouteChange(int route_type) = 0;
  virtual void OnDeviceChange(int route_type) = 0;
  virtual void OnCanPlayOrRecordChange(bool can_play_or_record) = 0;
  virtual void OnChangedOutputVolume() = 0;
  virtual void OnRouteConfigurationChange(int route_type) = 0;
  virtual void OnMediaServerReset() = 0;

 protected:
  virtual ~AudioSessionObserver() = default;
};

}  // namespace rtcore

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_AUDIO_SESSION_OBSERVER_H_
