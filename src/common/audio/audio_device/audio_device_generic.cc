/*
 * Supplies the answers a platform device falls back on for operations it does not override. Some
 * log an error and fail, some log a warning and return a fixed result, and the rest answer without
 * logging. The only state touched is the event listener pointer, which derived devices read
 * through the protected member.
 */
#include "common/audio/audio_device/audio_device_generic.h"

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {

namespace {

// The message carries no operation name, so all callers log the same text; NotImplemented does
// name its operation.
void NotSupported() { RTC_LOG(kLogError) << "Not supported on this platform"; }
void NotImplemented(const char* name) {
  RTC_LOG(kLogWarning) << name << ": "
                       << "Not implemented";
}
// The query itself succeeds with 0 and the "no" travels in the output, so callers need to look at
// both. A null output is tolerated.
int32_t WriteFalse(bool* out) {
  if (out) *out = false;
  return 0;
}

}  // namespace

int32_t AudioDeviceGeneric::ActiveAudioLayer(int32_t* audio_layer) const {
  if (audio_layer) *audio_layer = 0;
  return 0;
}

// Stores the raw pointer without taking ownership; passing null detaches the listener.
void AudioDeviceGeneric::SetAudioDeviceEventListener(IAudioDeviceEventListener* listener) {
  event_listener_ = listener;
  RTC_LOG(kLogInfo) << "AudioDeviceEventListener: " << listener;
}

// Reports one device despite the warning, so a caller that counts devices does not conclude there
// is none. Asking for that device's name still fails with -1.
int16_t AudioDeviceGeneric::PlayoutDevices() {
  NotImplemented("PlayoutDevices");
  return 1;
}
int16_t AudioDeviceGeneric::RecordingDevices() {
  NotImplemented("RecordingDevices");
  return 1;
}
int32_t AudioDeviceGeneric::PlayoutDeviceName(uint16_t, char*, char*) { return -1; }
int32_t AudioDeviceGeneric::RecordingDeviceName(uint16_t, char*, char*) { return -1; }
// Returns success although nothing is selected, whereas the int32_t overload below fails without
// logging. A plain int argument picks the int32_t overload; an index must be typed uint16_t to get
// here.
int32_t AudioDeviceGeneric::SetPlayoutDevice(uint16_t) {
  NotImplemented("SetPlayoutDevice");
  return 0;
}
int32_t AudioDeviceGeneric::SetPlayoutDevice(int32_t) { return -1; }
int32_t AudioDeviceGeneric::SetRecordingDevice(uint16_t) {
  NotImplemented("SetRecordingDevice");
  return 0;
}
int32_t AudioDeviceGeneric::SetRecordingDevice(int32_t) { return -1; }
// Presumes that playout is possible; a platform that can lack an output has to override this.
int32_t AudioDeviceGeneric::PlayoutIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
int32_t AudioDeviceGeneric::RecordingIsAvailable(bool* available) {
  if (available) *available = true;
  return 0;
}
int32_t AudioDeviceGeneric::SpeakerVolumeIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::MicrophoneVolumeIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::SpeakerMuteIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::MicrophoneMuteIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::MicrophoneBoostIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::MicrophoneBoost(bool* e) const { return WriteFalse(e); }
int32_t AudioDeviceGeneric::StereoPlayoutIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::StereoPlayout(bool* e) const { return WriteFalse(e); }
int32_t AudioDeviceGeneric::StereoRecordingIsAvailable(bool* a) { return WriteFalse(a); }
int32_t AudioDeviceGeneric::StereoRecording(bool* e) const { return WriteFalse(e); }
// Fails, in line with StereoPlayoutIsAvailable, which writes false.
int32_t AudioDeviceGeneric::SetStereoPlayout(bool) {
  NotImplemented("SetStereoPlayout");
  return -1;
}
int32_t AudioDeviceGeneric::SetStereoRecording(bool) {
  NotImplemented("SetStereoRecording");
  return -1;
}
int32_t AudioDeviceGeneric::SetRecordingSampleRate(uint32_t) {
  NotSupported();
  return -1;
}
int32_t AudioDeviceGeneric::SetPlayoutSampleRate(uint32_t) {
  NotSupported();
  return -1;
}
int32_t AudioDeviceGeneric::SoundDeviceControl() {
  NotSupported();
  return -1;
}
// Merely asking logs an error, so a platform that is queried often is better off overriding this,
// even just to return false.
bool AudioDeviceGeneric::BuiltInAGCIsAvailable() const {
  NotSupported();
  return false;
}
bool AudioDeviceGeneric::BuiltInNSIsAvailable() const {
  NotSupported();
  return false;
}
bool AudioDeviceGeneric::IsHardwareEarbackSupported() const {
  NotSupported();
  return false;
}
int32_t AudioDeviceGeneric::EnableHardwareEarback(bool) {
  NotSupported();
  return -1;
}
int32_t AudioDeviceGeneric::SetHardwareEarbackVolume(int32_t) {
  NotSupported();
  return -1;
}
// With no return value, the log line is the only sign that the state was ignored.
void AudioDeviceGeneric::SetBackgroundState(bool) { NotSupported(); }
int32_t AudioDeviceGeneric::EnableBuiltInAGC(bool) {
  NotSupported();
  return -1;
}
int32_t AudioDeviceGeneric::EnableBuiltInNS(bool) {
  NotSupported();
  return -1;
}

}  // namespace rtcore
