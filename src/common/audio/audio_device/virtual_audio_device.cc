/*
 * Replaces capture and playout hardware with two threads that keep time by the clock. The recorder
 * feeds blocks of silence into the AudioDeviceBuffer, and the player requests playout data from it
 * without using the result. On each pass a thread asks its VirtualPacer how many 10 ms blocks are
 * due, handles them and sleeps for the rest of the period. The lock guards the buffer pointer and
 * the pacer, and stopping clears the running flag before the thread is ended.
 */
#include "common/audio/audio_device/virtual_audio_device.h"

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/platform_thread.h"
#include "common/rtcore/rtc_base/sleep.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

// The zero times are placeholders: first_pending makes the next Advance take its own time as the
// origin.
void VirtualPacer::Reset() {
  steps = 0;
  second_start = base = last_step = 0;
  first_pending = true;
  stepped = false;
}

// Returns how many blocks are due now: 0 if called too early, otherwise 1 plus the blocks missed,
// up to kMaxExtraSteps. With base 1000, three steps done and now 1055, the fourth was due at 1030,
// so lag is 25 and two extra steps make 3, unless the cap is lower.
int VirtualPacer::Advance(int64_t now) {
  if (first_pending) {
    steps = 0;
    second_start = base = now;
    first_pending = false;
  }
  // Moves the origin by the audio time handed out, not by the clock, so a shortfall survives the
  // change of second. After 98 steps base advances by 980, and at now = 1000 the lag is 20.
  if (now - second_start >= 1000) {
    second_start += 1000;
    base += steps * kStepMs;
    steps = 0;
  }
  // Keeps calls that yield blocks at least one period apart, even while catching up.
  if (stepped && now - last_step < kStepMs) return 0;
  const int64_t k = steps++;
  const int64_t lag = now - base - k * kStepMs;
  int extra = 0;
  // Lag beyond the cap is not dropped; base stays put, so later calls continue to catch up.
  if (lag >= kMaxExtraSteps * kStepMs)
    extra = kMaxExtraSteps;
  else if (lag > 0)
    extra = static_cast<int>(lag / kStepMs);
  steps += extra;
  last_step = now;
  stepped = true;
  return 1 + extra;
}

namespace {

// One iteration's pause: the rest of the 10 ms period.
void PauseRest(VirtualSleepFunction sleep, int64_t started) {
  const int64_t took = rtc::MonotonicMillis() - started;
  // Work that took 3 ms leaves a 7 ms sleep. From 10 ms on there is no sleep, and the pacer makes
  // up the delay on the next pass.
  if (took <= 9) sleep(static_cast<int32_t>(VirtualPacer::kStepMs - took));
}

}  // namespace

VirtualAudioRecorder::VirtualAudioRecorder(uint32_t sample_rate, size_t channels)
    : sample_rate_(sample_rate), channels_(channels), sleep_(&SleepMilliseconds) {
  RTC_LOG(kLogInfo) << "VirtualAudioRecorder"
                    << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioRecorder::~VirtualAudioRecorder() { StopRecording(); }

int32_t VirtualAudioRecorder::Init() {
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioRecorder::Terminate() {
  if (initialized_) {
    StopRecording();
    initialized_ = false;
  }
  return 0;
}

// Passing null detaches the buffer, after which the thread keeps its pace but delivers nothing.
void VirtualAudioRecorder::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::ScopedCriticalSection lock(&lock_);
  buffer_ = buffer;
  if (!buffer_) return;
  buffer_->SetRecordingSampleRate(sample_rate_);
  buffer_->SetRecordingChannels(channels_);
  buffer_->SetVirtualRecording(true);
}

int32_t VirtualAudioRecorder::InitRecording() {
  rtc::ScopedCriticalSection lock(&lock_);
  if (recording_) return -1;
  // Frames per channel in one block: 48000 Hz gives 480.
  frames_per_10ms_ = sample_rate_ / 100;
  if (buffer_) {
    buffer_->SetRecordingSampleRate(sample_rate_);
    buffer_->SetRecordingChannels(channels_);
    rec_initialized_ = true;
  }
  return 0;
}

int32_t VirtualAudioRecorder::StartRecording() {
  if (recording_) return 0;
  {
    rtc::ScopedCriticalSection lock(&lock_);
    recording_ = true;
    // Sized from the frame count that InitRecording sets, so that call comes first: 480 frames of
    // two channels make 960 samples.
    if (silence_.empty()) silence_.assign(frames_per_10ms_ * channels_, 0);
    pacer_.Reset();
  }
  thread_ = std::make_unique<rtc::PlatformThread>(&VirtualAudioRecorder::RecThreadFunc, this,
                                                  "rtcore_audio_virtual_capture_thread");
  thread_->Start();
  thread_->SetPriority(rtc::kRealtimePriority);
  RTC_LOG(kLogInfo) << "Started virtual recording!";
  return 0;
}

int32_t VirtualAudioRecorder::StopRecording() {
  {
    rtc::ScopedCriticalSection lock(&lock_);
    rec_initialized_ = false;
    recording_ = false;
  }
  // Done with the lock released, because the thread takes the same lock on each pass and could not
  // finish while it was held here. The silence block is cleared only once the thread is gone.
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
  {
    rtc::ScopedCriticalSection lock(&lock_);
    silence_.clear();
  }
  RTC_LOG(kLogInfo) << "Stopped virtual recording!";
  return 0;
}

bool VirtualAudioRecorder::RecThreadFunc(void* self) {
  return static_cast<VirtualAudioRecorder*>(self)->RecThreadProcess();
}

bool VirtualAudioRecorder::RecThreadProcess() {
  if (!recording_) {
    RTC_LOG(kLogWarning) << "not recording";
    return false;
  }
  const int64_t now = rtc::MonotonicMillis();
  lock_.Enter();
  const int steps = pacer_.Advance(now);
  // The conditions are tested again for each block, since the buffer or the silence may have
  // changed while the lock was open for delivery.
  for (int i = 0; i < steps && buffer_ && !silence_.empty(); ++i) {
    buffer_->SetRecordedBuffer(silence_.data(), frames_per_10ms_);
    AudioDeviceBuffer* buffer = buffer_;
    // Deliver without the lock: a long transport call must not hold up StopRecording.
    lock_.Leave();
    buffer->DeliverRecordedData();
    lock_.Enter();
  }
  lock_.Leave();
  PauseRest(sleep_, now);
  return true;
}

VirtualAudioPlayer::VirtualAudioPlayer(uint32_t sample_rate, size_t channels)
    : sample_rate_(sample_rate), channels_(channels), sleep_(&SleepMilliseconds) {
  RTC_LOG(kLogInfo) << "VirtualAudioPlayer"
                    << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioPlayer::~VirtualAudioPlayer() { StopPlayout(); }

int32_t VirtualAudioPlayer::Init() {
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioPlayer::Terminate() {
  if (initialized_) {
    StopPlayout();
    initialized_ = false;
  }
  return 0;
}

void VirtualAudioPlayer::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::ScopedCriticalSection lock(&lock_);
  buffer_ = buffer;
  if (!buffer_) return;
  buffer_->SetPlayoutSampleRate(sample_rate_);
  buffer_->SetPlayoutChannels(channels_);
  buffer_->SetVirtualPlayout(true);
}

int32_t VirtualAudioPlayer::InitPlayout() {
  rtc::ScopedCriticalSection lock(&lock_);
  if (playing_) return -1;
  if (buffer_) {
    buffer_->SetPlayoutSampleRate(sample_rate_);
    buffer_->SetPlayoutChannels(channels_);
    play_initialized_ = true;
  }
  return 0;
}

int32_t VirtualAudioPlayer::StartPlayout() {
  if (playing_) return 0;
  {
    rtc::ScopedCriticalSection lock(&lock_);
    // Computed here rather than in InitPlayout, so the block size is set on every start.
    frames_per_10ms_ = sample_rate_ / 100;
    playing_ = true;
    pacer_.Reset();
  }
  thread_ = std::make_unique<rtc::PlatformThread>(&VirtualAudioPlayer::PlayThreadFunc, this,
                                                  "rtcore_mpu_audio_virtual_play_thread");
  thread_->Start();
  thread_->SetPriority(rtc::kRealtimePriority);
  RTC_LOG(kLogInfo) << "Started virtual playout! ";
  return 0;
}

int32_t VirtualAudioPlayer::StopPlayout() {
  {
    rtc::ScopedCriticalSection lock(&lock_);
    play_initialized_ = false;
    playing_ = false;
  }
  if (thread_) {
    thread_->Stop();
    thread_.reset();
  }
  RTC_LOG(kLogInfo) << "Stopped virtual playout! ";
  return 0;
}

bool VirtualAudioPlayer::PlayThreadFunc(void* self) {
  return static_cast<VirtualAudioPlayer*>(self)->PlayThreadProcess();
}

bool VirtualAudioPlayer::PlayThreadProcess() {
  if (!playing_) {
    RTC_LOG(kLogWarning) << "not playing";
    return false;
  }
  const int64_t now = rtc::MonotonicMillis();
  {
    rtc::ScopedCriticalSection lock(&lock_);
    const int steps = pacer_.Advance(now);
    // Unlike the recorder, this holds the lock during the request, so the buffer cannot be swapped
    // midway and StopPlayout waits for the pass to end.
    for (int i = 0; i < steps && buffer_; ++i) buffer_->RequestPlayoutData(frames_per_10ms_);
  }
  // Sleeps after the lock is released, leaving it free for the other methods for most of the
  // period.
  PauseRest(sleep_, now);
  return true;
}

}  // namespace rtcore
