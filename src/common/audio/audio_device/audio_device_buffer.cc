/*
 * Carries 16-bit audio between the device callbacks and the registered transport and measures both
 * directions. SetRecordedBuffer stores and counts a block, and DeliverRecordedData then hands that
 * same block to the observer and the transport. RequestPlayoutData sizes its buffers, pulls 10 ms,
 * converts it and counts it, after which CopyPlayoutData gives the result to the device. Both
 * audio threads add to stats_ under lock_. A task that reposts itself on the queue copies those
 * totals, subtracts the previous copy and passes both to the detector; starting the first
 * direction starts that chain, and stopping the last one ends it.
 */
#include "common/audio/audio_device/audio_device_buffer.h"

#include <algorithm>
#include <cstring>

#include "common/audio/signal_processing_library.h"
#include "common/rtcore/rtc_base/audio_config.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore {

namespace {

constexpr char kTimerQueueName[] = "AudioDeviceBufferTimer";
// Recordings of 10 seconds or less add no sample to the silence histogram.
constexpr int64_t kMinValidCallTimeMs = 10000;

int64_t Now() { return rtc::MonotonicMillis(); }

// An empty block has level 0 and is kept away from the library call.
int16_t MaxAbs(const int16_t* samples, size_t n) {
  return n == 0 ? 0 : SigProc_MaxAbsInt16(samples, n);
}

// Logs one direction's line of a stats period ("[REC : " or "[PLAY: " as `label`) and returns
// the measured frame rate.
float LogDirectionStats(const char* label, int64_t since, int64_t now, uint32_t rate,
                        size_t channels, uint64_t callbacks, uint32_t frames,
                        uint64_t callback_time_ms, int16_t max_level, int16_t max_callback_ms,
                        int64_t callback_start) {
  // since must be above 0, which LogStats checks before calling. 80000 frames in 5000 ms give
  // 16000.
  const float measured = frames / (since / 1000.0f);
  // Whole milliseconds: 1300 ms over 500 callbacks give 2. With no callbacks the result is 0
  // instead of a division by zero.
  const uint32_t avg =
      callbacks == 0 ? 0
                     : static_cast<uint32_t>(callback_time_ms) / static_cast<uint32_t>(callbacks);
  // The nominal rate is cut to whole kHz, so 44100 prints as 44. The last value is the age of the
  // latest callback's start; a start of 0 means there was none since the direction began, and
  // prints as 0.
  RTC_LOG(kLogInfo) << label << since << "msec, " << rate / 1000 << "kHz, " << channels
                    << "Ch] callbacks: " << callbacks << ", "
                    << "samples: " << frames << ", "
                    << "rate: " << static_cast<int>(measured + 0.5f) << ", "
                    << "level: " << max_level << ", "
                    << "avg callback time: " << avg << ", "
                    << "max callback time: " << max_callback_ms << ", "
                    << "last callback time: " << (callback_start == 0 ? 0 : now - callback_start);
  return measured;
}

}  // namespace

// size is the length in use and storage the capacity. With 320 samples stored, asking for 400
// grows storage to 480, so a slowly rising block size does not reallocate each time. A smaller n
// changes only size and leaves old samples in place. Growth can move the array, so fetch data()
// again after a Resize.
void AudioDeviceBuffer::Samples::Resize(size_t n) {
  if (n > storage.size()) storage.resize(std::max(n, storage.size() + storage.size() / 2));
  size = n;
}

AudioDeviceBuffer::AudioDeviceBuffer()
    : detector_(std::make_shared<AudioDeviceAnomalyDetector>()),
      task_queue_(std::make_unique<rtc::TaskQueue>(kTimerQueueName)) {
  RtCoreSpl_Init();
  RTC_LOG(kLogInfo) << "AudioDeviceBuffer::ctor";
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  // Drop the queue first: its pending tasks use the members below.
  task_queue_.reset();
  RTC_LOG(kLogInfo) << "AudioDeviceBuffer::~dtor";
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  audio_transport_.store(transport);
  return 0;
}

// The argument is only logged; whichever transport is registered is cleared. From then on recorded
// blocks are still counted but reach no transport, and playout turns to silence.
int32_t AudioDeviceBuffer::UnRegisterAudioCallback(AudioTransport* transport) {
  RTC_LOG(kLogInfo) << "UnRegisterAudioCallback"
                    << " end ptr:" << transport;
  audio_transport_.store(nullptr);
  return 0;
}

int32_t AudioDeviceBuffer::RegistDataOberver(int type, AudioCapturedDataObserver* observer) {
  if (type != kObserverCapturedAudio || !observer) return 0;
  // The pointer is stored before the flag, so a recording callback that sees the flag set also
  // finds the observer. Other types and a null observer are ignored, still with result 0.
  audio_captured_observer_.store(observer);
  observer_registered_.store(true);
  RTC_LOG(kLogInfo) << "RegistDataOberver audio_captured_observer_: " << observer;
  return 0;
}

int32_t AudioDeviceBuffer::UnRegistDataOberver(int type) {
  // Only the flag is cleared and the pointer stays, so DeliverRecordedData has to test the flag
  // before it uses the pointer.
  if (type == kObserverCapturedAudio) observer_registered_.store(false);
  return 0;
}

void AudioDeviceBuffer::StartRecording() {
  if (recording_.load()) return;
  // The counters are cleared on the queue because last_stats_ belongs to it. Posting this before
  // the kLogStart task makes the first snapshot of the new recording start from zero.
  task_queue_->PostTask([this] { ClearRecordStats(); });
  rec_callback_start_.store(0);
  // If playout is running, the statistics chain is already alive and serves both directions; a
  // second kLogStart would restart its period.
  if (!playing_.load()) task_queue_->PostTask([this] { LogStats(kLogStart); });
  rec_start_time_.store(Now());
  recording_.store(true);
  // Lets the next delivered block report the first-callback event again, with its delay counted
  // from rec_start_time_.
  first_rec_callback_.store(false);
  detector_->SetRecordingActive(true);
  // Holds until SetRecordedBuffer sees one nonzero sample; StopRecording turns it into the
  // histogram value.
  only_silence_recorded_.store(true);
}

void AudioDeviceBuffer::StartPlayout() {
  if (playing_.load()) return;
  // Same order as in StartRecording: clear this direction's counters, then start the chain if
  // recording has not already done so.
  task_queue_->PostTask([this] { ClearPlayoutStats(); });
  play_callback_start_.store(0);
  if (!recording_.load()) task_queue_->PostTask([this] { LogStats(kLogStart); });
  play_start_time_.store(Now());
  playing_.store(true);
  first_play_callback_.store(false);
  detector_->SetPlayoutActive(true);
}

void AudioDeviceBuffer::StopRecording() {
  if (!recording_.load()) return;
  recording_.store(false);
  detector_->SetRecordingActive(false);
  // The chain ends only when the other direction is idle too. recording_ is already false here, so
  // when both directions stop in turn, the second one posts the stop.
  if (!playing_.load()) task_queue_->PostTask([this] { LogStats(kLogStop); });
  const int64_t elapsed = Now() - rec_start_time_.load();
  if (elapsed > kMinValidCallTimeMs) {
    const int value = only_silence_recorded_.load() ? 1 : 0;
    // The histogram is looked up once and shared by all buffers in the process. If two threads
    // race, the exchange keeps the first pointer and each still uses its own h. A null result is
    // not stored, so the next stop tries again.
    static std::atomic<histograms::Histogram*> histogram{nullptr};
    histograms::Histogram* h = histogram.load();
    if (!h) {
      h = histograms::GetEnumeration("RtCore.Audio.RecordedOnlyZeros", 2);
      histograms::Histogram* expected = nullptr;
      if (h) histogram.compare_exchange_strong(expected, h);
    }
    if (h) histograms::Add(h, value);
    RTC_LOG(kLogInfo) << "HISTOGRAM(RtCore.Audio.RecordedOnlyZeros): " << value;
  }
  RTC_LOG(kLogInfo) << "total recording time: " << elapsed;
}

void AudioDeviceBuffer::StopPlayout() {
  if (!playing_.load()) return;
  playing_.store(false);
  detector_->SetPlayoutActive(false);
  if (!recording_.load()) task_queue_->PostTask([this] { LogStats(kLogStop); });
  RTC_LOG(kLogInfo) << "total playout time: " << Now() - play_start_time_.load();
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t rate) {
  // While recording is virtual the stored format is frozen: the call changes nothing but still
  // returns 0. A format meant for virtual recording must be set before SetVirtualRecording(true).
  if (virtual_recording_.load()) {
    RTC_LOG(kLogInfo) << "SetRecordingSampleRate( virtual recording )";
    return 0;
  }
  rec_sample_rate_.store(rate);
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  if (virtual_recording_.load()) {
    RTC_LOG(kLogInfo) << "SetRecordingChannels( virtual recording )";
    return 0;
  }
  rec_channels_.store(channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t rate) {
  // The encoder rate follows the global audio mode, not the argument, and is refreshed even when
  // virtual playout keeps the device rate unchanged.
  encoder_sample_rate_.store(static_cast<uint32_t>(
      avbase::SampleRateForAudioMode(avbase::GetGlobalAudioConfig().audio_mode)));
  if (virtual_playout_.load()) {
    RTC_LOG(kLogInfo) << "SetPlayoutSampleRate( virtual playout )";
    return 0;
  }
  play_sample_rate_.store(rate);
  RTC_LOG(kLogInfo) << "SetPlayoutSampleRate(" << rate
                    << "), encoderSampleRate: " << encoder_sample_rate_.load();
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  // The encoder side takes the new count even in virtual playout, where the device side keeps its
  // old one. That is how the two can differ: with 2 device channels, going virtual and setting 1
  // leaves encoder 1 and device 2, which ConvertPlayoutData handles by ResampleMonoToStereo.
  encoder_channels_.store(channels);
  if (virtual_playout_.load()) {
    RTC_LOG(kLogInfo) << "SetPlayoutChannels( virtual playout )";
    return 0;
  }
  play_channels_.store(channels);
  RTC_LOG(kLogInfo) << "SetPlayoutChannels(" << channels
                    << "), encoderChaneles: " << encoder_channels_.load();
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingChannel(int32_t channel) {
  RTC_LOG(kLogInfo) << "SetRecordingChannel(" << channel << ")";
  RTC_LOG(kLogWarning) << "Not implemented";
  return -1;
}

int32_t AudioDeviceBuffer::RecordingChannel(int32_t*) const {
  RTC_LOG(kLogWarning) << "Not implemented";
  return -1;
}

int32_t AudioDeviceBuffer::StartInputFileRecording(const char*) {
  RTC_LOG(kLogWarning) << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StopInputFileRecording() {
  RTC_LOG(kLogWarning) << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StartOutputFileRecording(const char*) {
  RTC_LOG(kLogWarning) << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  RTC_LOG(kLogWarning) << "Not implemented";
  return 0;
}

// One switch with two effects: the recording format setters stop taking values, and the detector
// stops judging recording.
void AudioDeviceBuffer::SetVirtualRecording(bool is_virtual) {
  virtual_recording_.store(is_virtual);
  detector_->SetRecordChecksEnabled(!is_virtual);
}

void AudioDeviceBuffer::SetVirtualPlayout(bool is_virtual) {
  virtual_playout_.store(is_virtual);
  detector_->SetPlayoutChecksEnabled(!is_virtual);
}

void AudioDeviceBuffer::ConnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  detector_->ConnectAudioDeviceAnomalySlot(slot);
}
void AudioDeviceBuffer::DisconnectAudioDeviceAnomalySlot(AudioDeviceAnomalySlot* slot) {
  detector_->DisconnectAudioDeviceAnomalySlot(slot);
}
void AudioDeviceBuffer::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  detector_->ConfigAudioDeviceAnomalyThreshold(threshold);
}
// Slots run on the calling thread before this returns. The first-callback reports come through
// here from the audio threads, so a slow slot delays audio.
void AudioDeviceBuffer::ReportAudioDeviceEvent(uint32_t event, int32_t result, uint64_t value) {
  detector_->ReportAudioDeviceEvent(event, result, value);
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* audio_buffer, size_t frames) {
  // 160 frames of 2 channels are 320 samples, or 640 bytes to copy. With 0 channels nothing is
  // copied, yet the callback and its frames are still counted below.
  const size_t samples = frames * rec_channels_.load();
  if (samples > 0 && !audio_buffer) return -1;  // nothing to copy from
  const size_t old_size = rec_buffer_.size;
  rec_buffer_.Resize(samples);
  if (samples > 0) std::memcpy(rec_buffer_.data(), audio_buffer, samples * sizeof(int16_t));
  if (old_size != samples) RTC_LOG(kLogInfo) << "Size of recording buffer: " << samples;
  const int16_t peak = MaxAbs(rec_buffer_.data(), samples);
  if (peak > 0) only_silence_recorded_.store(false);
  // Copying and the peak scan are done before locking, since rec_buffer_ belongs to the recording
  // thread; the lock covers just the counters shared with the log task. Frames are counted rather
  // than samples, so the measured rate does not depend on the channel count.
  rtc::ScopedCriticalSection lock(&lock_);
  ++stats_.rec_callbacks;
  stats_.rec_frames += frames;
  stats_.max_rec_level = std::max(stats_.max_rec_level, peak);
  return 0;
}

void AudioDeviceBuffer::SetDelayEstimates(int32_t playout_delay_ms, int32_t record_delay_ms,
                                          int32_t clock_drift) {
  // Kept until the next call; each DeliverRecordedData reads the latest values.
  playout_delay_ms_.store(playout_delay_ms);
  record_delay_ms_.store(record_delay_ms);
  clock_drift_.store(clock_drift);
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  const int64_t start = Now();
  rec_callback_start_.store(start);
  const size_t channels = rec_channels_.load();
  const uint32_t rate = rec_sample_rate_.load();
  // Also protects the division below from a channel count of 0. A block refused here or by the
  // size check was already counted by SetRecordedBuffer, but adds no callback time.
  if (channels == 0 || rate == 0) {
    RTC_LOG(kLogError) << "Incorrect parametres!";
    return -1;
  }
  const size_t frames = rec_buffer_.size / channels;
  if (frames > kMaxRecordFrames) {
    RTC_LOG(kLogError) << "audio frame size is invalid : " << frames;
    return -1;
  }
  // exchange lets just one callback per StartRecording through. It comes after the checks, so a
  // refused block does not use up the report.
  if (!first_rec_callback_.exchange(true)) {
    ReportFirstCallback(kAdmEventFirstRecordCallback, start - rec_start_time_.load(),
                        "First Rec Callback Since StartRecording Cost Time(ms): ");
  }
  // Added as unsigned values: 40 ms playout and 20 ms record delay give 60.
  const uint32_t total_delay = static_cast<uint32_t>(playout_delay_ms_.load()) +
                               static_cast<uint32_t>(record_delay_ms_.load());
  if (observer_registered_.load()) {
    if (AudioCapturedDataObserver* observer = audio_captured_observer_.load())
      observer->OnCapturedData(rec_buffer_.data(), frames, 2 * channels, channels, rate);
  }
  // 2 * channels is the size of one 16-bit frame in bytes. new_mic_level is required by the call
  // and then dropped. A failing transport is logged, but the block still counts and the method
  // returns 0.
  if (AudioTransport* transport = audio_transport_.load()) {
    uint32_t new_mic_level = 0;
    if (transport->RecordedDataIsAvailableAt(rec_buffer_.data(), frames, 2 * channels, channels,
                                             rate, total_delay, clock_drift_.load(), 0, false,
                                             rec_capture_time_us_.load(), new_mic_level) == -1) {
      RTC_LOG(kLogError) << "RecordedDataIsAvailable() failed";
    }
  }
  // Covers the observer and the transport, so a slow receiver shows up in the logged average and
  // maximum.
  const auto d = static_cast<int16_t>(Now() - start);
  rtc::ScopedCriticalSection lock(&lock_);
  stats_.max_rec_callback_ms = std::max(stats_.max_rec_callback_ms, d);
  stats_.rec_callback_time_total_ms += static_cast<uint64_t>(d);
  return 0;
}

// One playout callback: size the buffers, pull 10 ms in the encoder format from the
// transport, convert it to the device format in play_buffer_, count it.
int32_t AudioDeviceBuffer::RequestPlayoutData(size_t frames) {
  const int64_t start = Now();
  play_callback_start_.store(start);
  // One copy of the four values serves all steps, so buffer sizes and conversion agree within this
  // callback.
  const PlayoutFormat format{play_channels_.load(), play_sample_rate_.load(),
                             encoder_channels_.load(), encoder_sample_rate_.load()};
  // Must come first: the pull writes into the work arrays sized here, and the silence paths fill
  // play_buffer_ by its size.
  const size_t work_capacity = SizePlayoutBuffers(frames, format);
  if (!first_play_callback_.exchange(true)) {
    ReportFirstCallback(kAdmEventFirstPlayoutCallback, start - play_start_time_.load(),
                        "First Playout Callback Since StartPlayout Cost Time(ms): ");
  }
  const size_t pulled = PullPlayoutData(format, work_capacity);
  const size_t produced = ConvertPlayoutData(format, pulled, work_capacity);
  CountPlayoutCallback(start, produced);
  // Frames really converted, which can differ from the number asked for; 0 when silence is played.
  return static_cast<int32_t>(produced);
}

// The playout buffer holds `frames` in the device format; the two work arrays hold the
// largest conversion. Returns the work arrays' size in samples.
size_t AudioDeviceBuffer::SizePlayoutBuffers(size_t frames, const PlayoutFormat& format) {
  if (play_buffer_.size != frames * format.play_channels) {
    play_buffer_.Resize(frames * format.play_channels);
    RTC_LOG(kLogInfo) << "Size of playout buffer: " << play_buffer_.size;
  }
  // With 480 device frames, 2 device channels and a 16 kHz mono encoder this is 2 * 480 * 8 = 7680
  // samples.
  const size_t n = std::max(format.encoder_channels, format.play_channels) *
                   std::max<size_t>(frames, format.encoder_rate / 10000) * 8;
  // Both work arrays are resized together, so checking one size is enough. Clearing them keeps
  // samples of the former layout from being played.
  if (conversion_buffer_.size != n) {
    conversion_buffer_.Resize(n);
    audio_profile_buffer_.Resize(n);
    std::fill_n(conversion_buffer_.data(), n, 0);
    std::fill_n(audio_profile_buffer_.data(), n, 0);
    RTC_LOG(kLogInfo) << "Size of audioprofile buffer: " << n;
  }
  return n;
}

void AudioDeviceBuffer::ReportFirstCallback(AudioDeviceEvent event, int64_t cost_ms,
                                            const char* text) {
  ReportAudioDeviceEvent(event, 0, static_cast<uint64_t>(cost_ms));
  RTC_LOG(kLogInfo) << "[Tag:"
                    << "first_frame"
                    << "] "
                    << "[Tag:"
                    << "adm_cost_time"
                    << "] " << text << cost_ms;
}

// Asks the transport for 10 ms into audio_profile_buffer_; returns the frames it wrote.
size_t AudioDeviceBuffer::PullPlayoutData(const PlayoutFormat& format, size_t work_capacity) {
  // 10 ms in the encoder format: 160 frames at 16000.
  const size_t enc_frames = format.encoder_rate / 100;
  AudioTransport* transport = audio_transport_.load();
  if (!transport) {
    // Nothing new is converted without a transport: the device would loop the last block.
    std::fill_n(play_buffer_.data(), play_buffer_.size, 0);
    return 0;
  }
  // Stays 0 when the work arrays are too small for 10 ms: the transport is then not asked, no
  // error is logged, and nothing is converted. After a failed call the count it left here is still
  // used, within the limit below.
  size_t frames_out = 0;
  int64_t elapsed = -1, ntp = -1;
  // The transport writes at most the 10 ms it is asked for; the array holds work_capacity.
  if (enc_frames * format.encoder_channels <= work_capacity &&
      transport->NeedMorePlayData(enc_frames, 2 * format.encoder_channels, format.encoder_channels,
                                  format.encoder_rate, audio_profile_buffer_.data(), frames_out,
                                  &elapsed, &ntp) != 0) {
    RTC_LOG(kLogError) << "NeedMorePlayData() failed";
  }
  // A transport cannot make us read past what it was asked to write.
  return std::min(frames_out, enc_frames);
}

// Converts `frames` pulled frames to the device's channels and rate in play_buffer_; returns
// the device frames produced.
size_t AudioDeviceBuffer::ConvertPlayoutData(const PlayoutFormat& format, size_t frames,
                                             size_t work_capacity) {
  const size_t enc = format.encoder_channels;
  const size_t play = format.play_channels;
  // Mono to stereo and stereo to mono have their own paths, and equal nonzero counts share one.
  // The rest, such as 6 to 2 channels or a device count still at 0, ends in silence with 0 frames.
  if (enc == 1 && play == 2) return ResampleMonoToStereo(format, frames, work_capacity);
  if (enc == 2 && play == 1) return DownmixAndResample(format, frames, work_capacity);
  if (enc == play && enc > 0) return ResampleSameChannels(format, frames);
  PlaySilenceForChannelMismatch(format);
  return 0;
}

size_t AudioDeviceBuffer::ResampleMonoToStereo(const PlayoutFormat& format, size_t frames,
                                               size_t work_capacity) {
  if (resampler_.Configure(static_cast<int>(format.encoder_rate),
                           static_cast<int>(format.play_rate), 1) != 0) {
    return 0;
  }
  // Resampling comes before the doubling, so the resampler handles one channel. 160 frames at 16
  // kHz for a 48 kHz device become 480 mono samples and then 960 in the playout buffer.
  int16_t* mono = conversion_buffer_.data();
  const size_t mono_frames =
      resampler_.Resample(audio_profile_buffer_.data(), frames, mono, work_capacity);
  // Never write past the playout buffer, whatever the resampler produced.
  const size_t produced = std::min(mono_frames, play_buffer_.size / 2);
  int16_t* out = play_buffer_.data();
  for (size_t i = 0; i < produced; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return produced;
}

size_t AudioDeviceBuffer::DownmixAndResample(const PlayoutFormat& format, size_t frames,
                                             size_t work_capacity) {
  const int16_t* stereo = audio_profile_buffer_.data();
  int16_t* mono = conversion_buffer_.data();
  // A stereo frame takes two samples, hence half the capacity as the limit. The mix covers the
  // full 10 ms even if fewer frames were pulled; the resampler below reads only the pulled ones.
  const size_t stereo_frames = std::min<size_t>(format.encoder_rate / 100, work_capacity / 2);
  // The sum is formed in int, so 30000 and 20000 give 25000 although 50000 does not fit in 16
  // bits.
  for (size_t i = 0; i < stereo_frames; ++i)
    mono[i] = static_cast<int16_t>((stereo[2 * i] + stereo[2 * i + 1]) >> 1);
  if (resampler_.Configure(static_cast<int>(format.encoder_rate),
                           static_cast<int>(format.play_rate), 1) != 0) {
    return 0;
  }
  // With one channel, samples and frames are the same number, so the result needs no division.
  return resampler_.Resample(mono, frames, play_buffer_.data(), play_buffer_.size);
}

size_t AudioDeviceBuffer::ResampleSameChannels(const PlayoutFormat& format, size_t frames) {
  const size_t channels = format.encoder_channels;
  if (resampler_.Configure(static_cast<int>(format.encoder_rate),
                           static_cast<int>(format.play_rate), channels) != 0) {
    return 0;
  }
  // Lengths here are samples over all channels: 160 stereo frames go in as 320, and 960 samples
  // out at three times the rate are 480 frames. ConvertPlayoutData comes here only with a nonzero
  // channel count, which the division relies on.
  return resampler_.Resample(audio_profile_buffer_.data(), channels * frames, play_buffer_.data(),
                             play_buffer_.size) /
         channels;
}

// Plays silence; the warning is logged for the first and then every 50th such callback.
void AudioDeviceBuffer::PlaySilenceForChannelMismatch(const PlayoutFormat& format) {
  std::fill_n(play_buffer_.data(), play_buffer_.size, 0);
  // The count starts at 0, so the first call logs and sets it to 1. Call 50 raises it to 50 and
  // call 51 logs again. Good callbacks in between do not reset it.
  if (channel_mismatch_count_ % 50 == 0) {
    RTC_LOG(kLogWarning) << "channel not match, play empty buffer, playchannel = "
                         << format.play_channels
                         << ", encoder_channel = " << format.encoder_channels;
    channel_mismatch_count_ = 1;
  } else {
    ++channel_mismatch_count_;
  }
}

void AudioDeviceBuffer::CountPlayoutCallback(int64_t start, size_t produced) {
  // The peak is taken over the whole device block. A silent callback still raises play_callbacks
  // while play_frames stays put, which lowers the measured rate in the next log.
  const int16_t peak = MaxAbs(play_buffer_.data(), play_buffer_.size);
  const auto d = static_cast<int16_t>(Now() - start);
  rtc::ScopedCriticalSection lock(&lock_);
  stats_.max_play_callback_ms = std::max(stats_.max_play_callback_ms, d);
  stats_.play_callback_time_total_ms += static_cast<uint64_t>(d);
  ++stats_.play_callbacks;
  stats_.play_frames += produced;
  stats_.max_play_level = std::max(stats_.max_play_level, peak);
}

int32_t AudioDeviceBuffer::CopyPlayoutData(void* audio_buffer) {
  const size_t channels = play_channels_.load();
  if (channels == 0) return 0;
  // Copies the block size set by the last RequestPlayoutData, not the frames it returned. For 480
  // stereo frames the caller's array must hold 960 samples, or 1920 bytes, and the result is 480.
  std::memcpy(audio_buffer, play_buffer_.data(), play_buffer_.size * sizeof(int16_t));
  return static_cast<int32_t>(play_buffer_.size / channels);
}

void AudioDeviceBuffer::LogStats(LogState state) {
  const int64_t now = Now();
  // A delayed task may still be pending after a stop; it finds log_stats_ false and returns
  // without posting another.
  if (state == kLogStop) {
    log_stats_ = false;
    return;
  }
  if (state == kLogStart) {
    num_stat_reports_ = 0;
    last_timer_task_time_ = now;
    log_stats_ = true;
  } else if (!log_stats_) {
    return;
  }
  const int64_t since = now - last_timer_task_time_;
  // Ends a leftover chain. Stop at 6000 ms and start at 7000: the old task due at 10000 sees 3000
  // and returns without reposting, leaving the new one due at 12000. A value of 0 is the start
  // itself and passes.
  if (since >= 1 && since < kTimerIntervalMs) {
    RTC_LOG(kLogWarning) << "LogStats Duplicated " << since;
    return;
  }
  last_timer_task_time_ = now;
  AudioDeviceBufferStats stats;
  {
    // Copy and peak reset share one lock, so a block counted in between cannot lose its peak.
    // Totals keep running; peaks start over and belong to one period.
    rtc::ScopedCriticalSection lock(&lock_);
    stats = stats_;
    stats_.max_rec_level = stats_.max_play_level = 0;
    stats_.max_rec_callback_ms = stats_.max_play_callback_ms = 0;
  }
  ++num_stat_reports_;
  // The start tick only makes the count 1 and sets the time base. The first tick 5 seconds later
  // makes it 2 and is the first to report.
  if (since > 0 && num_stat_reports_ >= 2) {
    const uint32_t rec_rate = rec_sample_rate_.load();
    const uint32_t play_rate = play_sample_rate_.load();
    const float rec_measured = LogDirectionStats(
        "[REC : ", since, now, rec_rate, rec_channels_.load(),
        stats.rec_callbacks - last_stats_.rec_callbacks,
        static_cast<uint32_t>(stats.rec_frames - last_stats_.rec_frames),
        stats.rec_callback_time_total_ms - last_stats_.rec_callback_time_total_ms,
        stats.max_rec_level, stats.max_rec_callback_ms, rec_callback_start_.load());
    const float play_measured = LogDirectionStats(
        "[PLAY: ", since, now, play_rate, play_channels_.load(),
        stats.play_callbacks - last_stats_.play_callbacks,
        static_cast<uint32_t>(stats.play_frames - last_stats_.play_frames),
        stats.play_callback_time_total_ms - last_stats_.play_callback_time_total_ms,
        stats.max_play_level, stats.max_play_callback_ms, play_callback_start_.load());
    // Called without lock_, so slots raised from here do not hold up the audio threads. It needs
    // the previous totals, so last_stats_ is replaced only afterwards.
    detector_->OnStates(stats, last_stats_, rec_rate, play_rate, 1, rec_measured, play_measured,
                        play_channels_.load());
    last_stats_ = stats;
  }
  // Subtracts the time this run has taken, to keep the period near 5 seconds: after 20 ms of work
  // the delay is 4980. A run longer than the period would give a negative delay, and 1000 ms is
  // used instead.
  int64_t delay = now + kTimerIntervalMs - Now();
  if (delay < 0) {
    RTC_LOG(kLogError) << "Invalid timer interval";
    delay = 1000;
  }
  // Runs on the queue: post through Current, which stays valid while the queue is destroyed.
  rtc::TaskQueue::Current()->PostDelayedTask([this] { LogStats(kLogActive); },
                                             static_cast<uint32_t>(delay));
}

void AudioDeviceBuffer::ClearRecordStats() {
  // Both copies go to zero together; clearing just stats_ would make the next difference wrap
  // below zero. Playout fields are left alone because playout may be running. last_stats_ needs no
  // lock, as only queue tasks touch it.
  last_stats_.rec_callbacks = last_stats_.rec_frames = 0;
  last_stats_.max_rec_level = 0;
  last_stats_.rec_callback_time_total_ms = 0;
  last_stats_.max_rec_callback_ms = 0;
  rtc::ScopedCriticalSection lock(&lock_);
  stats_.rec_callbacks = stats_.rec_frames = 0;
  stats_.max_rec_level = 0;
  stats_.rec_callback_time_total_ms = 0;
  stats_.max_rec_callback_ms = 0;
}

void AudioDeviceBuffer::ClearPlayoutStats() {
  // Mirrors ClearRecordStats and leaves the recording fields alone.
  last_stats_.play_callbacks = last_stats_.play_frames = 0;
  last_stats_.max_play_level = 0;
  last_stats_.play_callback_time_total_ms = 0;
  last_stats_.max_play_callback_ms = 0;
  rtc::ScopedCriticalSection lock(&lock_);
  stats_.play_callbacks = stats_.play_frames = 0;
  stats_.max_play_level = 0;
  stats_.play_callback_time_total_ms = 0;
  stats_.max_play_callback_ms = 0;
}

void AudioDeviceBuffer::LogStatsForTesting(LogState state) {
  // A kLogActive tick sent less than 5 seconds after the previous one is dropped as a duplicate,
  // so such a call logs no statistics.
  task_queue_->PostTask([this, state] { LogStats(state); });
  FlushForTesting();
}

void AudioDeviceBuffer::FlushForTesting() {
  // done lives on this stack and is captured by reference, so the wait has no time limit. Called
  // from the queue itself, this would wait for a task that cannot run. Delayed tasks are not
  // waited for.
  rtc::Event done(false, false);
  task_queue_->PostTask([&done] { done.Set(); });
  done.Wait(rtc::Event::kForever);
}

AudioDeviceBufferStats AudioDeviceBuffer::StatsForTesting() {
  // Totals count from the last clear, but peaks only from the last tick that took a snapshot.
  rtc::ScopedCriticalSection lock(&lock_);
  return stats_;
}

}  // namespace rtcore
