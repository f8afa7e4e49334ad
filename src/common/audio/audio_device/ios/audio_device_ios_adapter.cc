/*
 * Routes each audio direction to either the iOS device in the base class or a virtual device,
 * chosen per direction by the configuration. Init creates the virtual recorder and player on
 * demand, and from then on a non-null recorder_ or player_ is what sends that direction's calls
 * away from the base class. Calls that concern the whole device or the audio session reach the
 * base class as long as at least one direction still uses it. The audio buffer has to be attached
 * before Init, because the virtual devices receive it when they are created.
 */
#include "common/audio/audio_device/ios/audio_device_ios_adapter.h"

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {

AudioDeviceIOSAdapter::AudioDeviceIOSAdapter() = default;

AudioDeviceIOSAdapter::~AudioDeviceIOSAdapter() {
  // The virtual devices stop their threads first, then the platform device tears down.
  recorder_.reset();
  player_.reset();
}

void AudioDeviceIOSAdapter::AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) {
  buffer_ = audio_buffer;
  // Before the first Init neither virtual device exists, so the iOS device gets the buffer too,
  // even if both directions turn virtual later.
  if (!BothVirtual()) AudioDeviceIOS::AttachAudioBuffer(audio_buffer);
}

int32_t AudioDeviceIOSAdapter::Init() {
  const AudioDeviceConfig& c = config();
  // The null check keeps an existing recorder when Init runs again, so its sample rate and channel
  // count stay those of the first creation.
  if (c.use_external_audio_recorder && !recorder_) {
    recorder_ = std::make_unique<VirtualAudioRecorder>(c.external_audio_record_samplerate,
                                                       c.external_audio_record_channels);
    recorder_->AttachAudioBuffer(buffer_);
    recorder_->Init();
  }
  if (c.use_external_audio_player && !player_) {
    player_ = std::make_unique<VirtualAudioPlayer>(c.external_audio_play_samplerate,
                                                   c.external_audio_play_channels);
    player_->AttachAudioBuffer(buffer_);
    player_->Init();
  }
  // Tested after the creation steps above: with both directions virtual the iOS device is never
  // started, while with just one it still serves the other.
  if (!BothVirtual()) AudioDeviceIOS::Init();
  return 0;
}

int32_t AudioDeviceIOSAdapter::Terminate() {
  if (recorder_) recorder_->Terminate();
  if (player_) player_->Terminate();
  if (!BothVirtual()) AudioDeviceIOS::Terminate();
  return 0;
}

bool AudioDeviceIOSAdapter::Initialized() const {
  // With one virtual direction both halves must be ready: the virtual device for its own side and
  // the iOS device for the other.
  if (BothVirtual()) return recorder_->RecordingIsInitialized() && player_->PlayoutIsInitialized();
  if (recorder_) return recorder_->RecordingIsInitialized() && AudioDeviceIOS::Initialized();
  if (player_) return player_->PlayoutIsInitialized() && AudioDeviceIOS::Initialized();
  return AudioDeviceIOS::Initialized();
}

int32_t AudioDeviceIOSAdapter::InitPlayout() {
  return player_ ? player_->InitPlayout() : AudioDeviceIOS::InitPlayout();
}
bool AudioDeviceIOSAdapter::PlayoutIsInitialized() const {
  return player_ ? player_->PlayoutIsInitialized() : AudioDeviceIOS::PlayoutIsInitialized();
}
int32_t AudioDeviceIOSAdapter::StartPlayout() {
  return player_ ? player_->StartPlayout() : AudioDeviceIOS::StartPlayout();
}
int32_t AudioDeviceIOSAdapter::StopPlayout() {
  return player_ ? player_->StopPlayout() : AudioDeviceIOS::StopPlayout();
}
bool AudioDeviceIOSAdapter::Playing() const {
  return player_ ? player_->Playing() : AudioDeviceIOS::Playing();
}
int32_t AudioDeviceIOSAdapter::InitRecording() {
  return recorder_ ? recorder_->InitRecording() : AudioDeviceIOS::InitRecording();
}
bool AudioDeviceIOSAdapter::RecordingIsInitialized() const {
  return recorder_ ? recorder_->RecordingIsInitialized() : AudioDeviceIOS::RecordingIsInitialized();
}
int32_t AudioDeviceIOSAdapter::StartRecording() {
  return recorder_ ? recorder_->StartRecording() : AudioDeviceIOS::StartRecording();
}
int32_t AudioDeviceIOSAdapter::StopRecording() {
  return recorder_ ? recorder_->StopRecording() : AudioDeviceIOS::StopRecording();
}
bool AudioDeviceIOSAdapter::Recording() const {
  return recorder_ ? recorder_->Recording() : AudioDeviceIOS::Recording();
}
int32_t AudioDeviceIOSAdapter::PlayoutDelay(uint16_t* delay_ms) const {
  // For a virtual player this returns 0 without writing *delay_ms, so the caller's initial value
  // stands. The recording delay and the two audio parameter getters work the same way.
  return player_ ? 0 : AudioDeviceIOS::PlayoutDelay(delay_ms);
}
int32_t AudioDeviceIOSAdapter::RecordingDelay(uint16_t* delay_ms) const {
  return recorder_ ? 0 : AudioDeviceIOS::RecordingDelay(delay_ms);
}
int32_t AudioDeviceIOSAdapter::GetPlayoutAudioParameters(AudioParameters* params) const {
  return player_ ? 0 : AudioDeviceIOS::GetPlayoutAudioParameters(params);
}
int32_t AudioDeviceIOSAdapter::GetRecordAudioParameters(AudioParameters* params) const {
  return recorder_ ? 0 : AudioDeviceIOS::GetRecordAudioParameters(params);
}
int32_t AudioDeviceIOSAdapter::SetLoudspeakerStatus(bool enable) {
  // Speaker routing belongs to playout, so a virtual player alone turns these calls into
  // successful no-ops, whatever the recorder is.
  return player_ ? 0 : AudioDeviceIOS::SetLoudspeakerStatus(enable);
}
int32_t AudioDeviceIOSAdapter::GetLoudspeakerStatus(bool* enabled) const {
  return player_ ? 0 : AudioDeviceIOS::GetLoudspeakerStatus(enabled);
}
int32_t AudioDeviceIOSAdapter::EnableSpeakerphone(bool enable) {
  return player_ ? 0 : AudioDeviceIOS::EnableSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::SetDefaultAudioRouteToSpeakerphone(bool enable) {
  // Route default, restriction and volume type apply to the session that both directions share.
  // They are skipped only when neither direction uses the iOS device, so one virtual direction is
  // not enough.
  return BothVirtual() ? 0 : AudioDeviceIOS::SetDefaultAudioRouteToSpeakerphone(enable);
}
int32_t AudioDeviceIOSAdapter::SetAudioSessionOperationRestriction(int32_t restriction) {
  return BothVirtual() ? 0 : AudioDeviceIOS::SetAudioSessionOperationRestriction(restriction);
}
int32_t AudioDeviceIOSAdapter::SetDeviceVolumeType(int32_t type) {
  return BothVirtual() ? 0 : AudioDeviceIOS::SetDeviceVolumeType(type);
}
int32_t AudioDeviceIOSAdapter::ResetRecording() {
  if (recorder_) {
    RTC_LOG(kLogInfo) << "ResetRecording"
                      << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetRecording();
}
int32_t AudioDeviceIOSAdapter::ResetPlayout() {
  if (player_) {
    RTC_LOG(kLogInfo) << "ResetPlayout"
                      << " virtual device, no need to reset.";
    return 0;
  }
  return AudioDeviceIOS::ResetPlayout();
}

// Creates the adapter with no virtual devices yet; the configuration is read in Init, not here.
std::unique_ptr<AudioDeviceGeneric> CreatePlatformAudioDevice() {
  return std::make_unique<AudioDeviceIOSAdapter>();
}

}  // namespace rtcore
