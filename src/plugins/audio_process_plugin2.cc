/*
 * Mixes several PCM sources into one stream of 10 ms blocks and sends it to a linked plugin, with
 * a side path that feeds the playout device. Captured frames are staged under a lock, and a tick
 * on the task queue routes them to their sources, decides how many blocks are due, mixes them and
 * hands them on. Until a link becomes active, the newest output waits in a short pre-roll that is
 * sent first. Create has to come before sources are added, and Destroy detaches sources from the
 * mixer before freeing them. Control methods run their work on the task queue through
 * InvokeInternal, so it shares one thread of control with the ticks.
 */
#include "plugins/audio_process_plugin2.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/audio/ring_buffer.h"
#include "common/audio/signal_processing_library.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/clock.h"
#include "core/core_location.h"
#include "core/core_task.h"
#include "core/serial_task_queue.h"
#include "core/task_base_dispatcher.h"
#include "logging/log_printf.h"
#include "plugins/audio_capture_source.h"
#include "plugins/audio_mixer_impl.h"
#include "plugins/cubic_resampler.h"

namespace avcore {
namespace {

constexpr char kTag[] = "AudioProcess2";
constexpr char kFile[] = "audio_process_plugin2";
constexpr int32_t kLengthFactor = 8;
// Counted in samples over both channels. 10 ms of 48000 Hz stereo is 960 samples, so one converted
// block fits with room to spare.
constexpr int32_t kResampleBufferSamples = 7680;
// Limit in milliseconds, in both directions, between the audio sent and the time elapsed.
// ProduceFrame drops a block when it is this far ahead and fills with silence when it is this far
// behind.
constexpr int64_t kMaxDriftMs = 201;
// Interruption start before the first tick after Create.
constexpr int64_t kNoTickYet = -1;

#define AP_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

// The tick a capture frame asks for; one object, posted again for every tick.
class InputTickTask : public CoreTask {
 public:
  InputTickTask(std::weak_ptr<PluginInterface> plugin, std::atomic<bool>* queued)
      : CoreTask(CORE_LOCATION("InputTick"), "input tick", kTaskLooper),
        plugin_(std::move(plugin)),
        queued_(queued) {}
  bool Run() override {
    // The flag lives in the plugin: only touched while the plugin does.
    if (auto plugin = plugin_.lock()) {
      // Cleared before the tick runs, not after. A frame staged while the tick is working then
      // posts a new one; clearing afterwards could wipe out that request and leave the frame
      // waiting.
      queued_->store(false);
      static_cast<AudioProcessPlugin2*>(plugin.get())->InputTickOnQueue();
    }
    return true;
  }

 private:
  // Weak because the plugin itself owns this task through input_tick_; a shared pointer would form
  // a cycle and keep both alive.
  std::weak_ptr<PluginInterface> plugin_;
  std::atomic<bool>* queued_;
};

// Returns the largest absolute 16-bit sample, over all channels together. size_ is in bytes, so it
// is halved; a frame without data or with less than one sample counts as 0.
int16_t PeakOf(const avbase::AudioFrame& frame) {
  const uint8_t* data = frame.Data();
  if (!data || frame.size_ < 2) return 0;
  return SigProc_MaxAbsInt16(reinterpret_cast<const int16_t*>(data),
                             static_cast<size_t>(frame.size_ / 2));
}

}  // namespace

AudioProcessPlugin2::AudioProcessPlugin2(MicroCoreHandler* core, int32_t id, rtcore::Clock* clock)
    : PluginInterface(core, id, "AudioProcess2", "ap2", nullptr, kPluginThreadModeFixed),
      clock_(clock ? clock : rtcore::Clock::SystemClock()) {
  // RouteStaged swaps these two buffers, so both get the full capacity here and staging a frame
  // under the lock does not have to allocate.
  staged_.reserve(kMaxStagedFrames);
  routing_.reserve(kMaxStagedFrames);
}

AudioProcessPlugin2::~AudioProcessPlugin2() {
  StopLooper();
  RingBuffer_Free(playout_ring_);
}

// May be called repeatedly: the handle is reset after the stop, so the destructor's call does
// nothing after UnInit has run.
void AudioProcessPlugin2::StopLooper() {
  if (looper_) {
    GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
  }
}

int32_t AudioProcessPlugin2::UnInit() {
  // The looper's ticks refer to this plugin: it stops before the queue does.
  StopLooper();
  return PluginInterface::UnInit();
}

// Wall clock time in microseconds. Block pacing and the default frame stamps both come from it, so
// a test clock passed to the constructor controls them together.
int64_t AudioProcessPlugin2::NowUs() const {
  const timeval tv = clock_->NowTimeval();
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Returns 0 in every case. A call while already created changes nothing, and a refused format
// leaves created_ false, which shows when AddAudioSource returns kAudioSourceNotCreated.
int32_t AudioProcessPlugin2::Create(int32_t sample_rate, int32_t channels) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("Create"), [&] {
    if (created_) return;
    // Only 10 ms blocks of up to 48000 Hz stereo fit the mixer and the capture source.
    if (sample_rate < 8000 || sample_rate > 48000 || channels < 1 || channels > 2) return;
    // A second looper after Destroy and Create would tick twice as often.
    if (!looper_ && !manual_tick_) {
      looper_ = GetTaskQueue()->StartLooperTask(10, [this] { Tick(); });
    }
    mixer_ = std::make_shared<audio_process::AudioMixerImpl>(
        audio_process::AudioMixerConfig{sample_rate, channels});
    primary_ = nullptr;
    sample_rate_ = sample_rate;
    channels_ = channels;
    samples_10ms_ = sample_rate / 100;
    // Two bytes per sample: 48000 Hz stereo gives 480 samples per channel, 1920 bytes per block
    // and 192000 bytes per second.
    bytes_10ms_ = samples_10ms_ * channels * 2;
    ring_unit_ = channels * 2048;
    bytes_per_second_ = sample_rate * channels * 2;
    bytes_sent_ = 0;
    // Zero means that pacing has not begun; the next ProduceFrame puts its own time here.
    start_time_us_ = 0;
    interruption_start_ms_ = kNoTickYet;
    interrupted_frames_ = 0;
    was_interrupted_ = false;
    // Output starts in the mixing format, so Deliver passes blocks through unconverted until
    // ChangeOutAudioFormat asks for something else.
    out_rate_ = sample_rate;
    out_channels_ = channels;
    created_ = true;
    std::lock_guard<std::mutex> lock(staged_lock_);
    staged_open_ = true;
    staged_ids_.clear();
    staged_.clear();
    if (!manual_tick_ && !input_tick_) {
      // Made here and not in the constructor, where weak_from_this would still be empty. With
      // manual ticks there is no task, and captured frames wait for TickForTesting.
      input_tick_ = std::make_shared<InputTickTask>(weak_from_this(), &input_tick_queued_);
    }
  });
  return 0;
}

// Leaves the looper running; its ticks return early while created_ is false, and a later Create
// reuses it. UnInit or the destructor ends it.
int32_t AudioProcessPlugin2::Destroy() {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("Destroy"), [&] {
    created_ = false;
    {
      std::lock_guard<std::mutex> lock(staged_lock_);
      // Closing the staging list under the lock makes the capture thread's next frame fail at
      // once, without entering the queue.
      staged_open_ = false;
      staged_ids_.clear();
      staged_.clear();
    }
    for (auto& entry : sources_) {
      // The mixer was given raw pointers, so each source is taken out of it before
      // sources_.clear() destroys the object.
      if (mixer_) mixer_->RemoveSource(entry.second.get());
    }
    sources_.clear();
    primary_ = nullptr;
    mixer_.reset();
    // Lowered before the ring is freed, so that new device requests are answered with silence. A
    // request already waiting for the queue checks playout_ring_ again there.
    playout_live_.store(false);
    RingBuffer_Free(playout_ring_);
    playout_ring_ = nullptr;
  });
  return 0;
}

int32_t AudioProcessPlugin2::AddAudioSource(int32_t type, int32_t scene, bool primary) {
  int32_t id = kAudioSourceNotCreated;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("AddAudioSource"), [&] {
    if (!created_) return;
    // The counter is not reset by Create, so an id from before a Destroy does not come to mean a
    // new source.
    id = ++last_source_id_;
    std::unique_ptr<audio_process::DefaultAudioSource> source;
    if (type == audio_process::AudioSource::kTypeCapture) {
      source = std::make_unique<audio_process::AudioCaptureSource>(type, id, sample_rate_,
                                                                   channels_, scene, kLengthFactor);
    } else {
      source = std::make_unique<audio_process::DefaultAudioSource>(type, id, sample_rate_,
                                                                   channels_, kLengthFactor);
    }
    // The primary source sets the pace of normal ticks and supplies the capture time of the
    // blocks. The first source gets the role, and a later one takes it over when the caller asks
    // or when it is a capture source.
    if (!primary_ || primary || type == audio_process::AudioSource::kTypeCapture) {
      primary_ = source.get();
    }
    mixer_->AddSource(source.get());
    if (type == audio_process::AudioSource::kTypeMusic) {
      if (!playout_ring_) {
        // Element size 1 makes all counts for this ring bytes. Stereo gives 2 * 2048 * 10 = 40960
        // bytes, about 213 ms at 48000 Hz.
        playout_ring_ = RingBuffer_Create(static_cast<size_t>(ring_unit_ * 10), 1);
        playout_live_.store(playout_ring_ != nullptr);
      }
      source->SetSourceCallback(this);
    }
    sources_[id] = std::move(source);
    {
      std::lock_guard<std::mutex> lock(staged_lock_);
      // A copy of the id for the capture thread, which can then check a frame's target under the
      // short lock instead of reading sources_, which belongs to the queue.
      staged_ids_.push_back(id);
    }
    AP_LOG(rtc::kLogInfo, "add source ssrc:%d, samplerate:%d, channel:%d type:%d scene:%d", id,
           sample_rate_, channels_, type, scene);
  });
  return id;
}

bool AudioProcessPlugin2::RemoveAudioSource(int32_t source_id) {
  bool removed = false;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("RemoveAudioSource"), [&] {
    if (!created_) return;
    auto it = sources_.find(source_id);
    if (it == sources_.end()) return;
    audio_process::DefaultAudioSource* source = it->second.get();
    // The callback is removed while the source still exists, so that it stops handing frames to
    // OnSourceFrame before it is erased.
    if (source->Type() == audio_process::AudioSource::kTypeMusic)
      source->SetSourceCallback(nullptr);
    mixer_->RemoveSource(source);
    auto next = sources_.erase(it);
    {
      std::lock_guard<std::mutex> lock(staged_lock_);
      staged_ids_.erase(std::remove(staged_ids_.begin(), staged_ids_.end(), source_id),
                        staged_ids_.end());
    }
    if (primary_ == source) primary_ = next == sources_.end() ? nullptr : next->second.get();
    // Its capture frames may have been what drove the mixing.
    if (looper_) looper_->Hold(false);
    AP_LOG(rtc::kLogInfo, "remove source ssrc:%d", source_id);
    removed = true;
  });
  return removed;
}

// Meant for code already on the queue, since it reads sources_ without a lock. Gives null for an
// unknown id or while not created, which callers treat as nothing to do.
audio_process::DefaultAudioSource* AudioProcessPlugin2::FindSource(int32_t id) {
  if (!created_) return nullptr;
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second.get();
}

void AudioProcessPlugin2::SetPaused(int32_t source_id, bool paused) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetPaused"), [&] {
    if (auto* s = FindSource(source_id)) s->SetPaused(paused);
  });
}

void AudioProcessPlugin2::SetMute(int32_t source_id, bool mute) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetMute"), [&] {
    if (auto* s = FindSource(source_id)) s->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetMute(bool mute) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetMute"), [&] {
    if (!created_) return;
    for (auto& entry : sources_) entry.second->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetVolume(int32_t source_id, int32_t volume_index) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetVolume"), [&] {
    if (volume_index < 0) return;
    audio_process::DefaultAudioSource* s = FindSource(source_id);
    if (!s) return;
    s->SetVolume(volume_index);
    // The gain is read back from the source after the change, so the stored value is the one the
    // source derived from the index.
    if (s->Type() == audio_process::AudioSource::kTypeCapture) capture_gain_ = s->TargetGain();
    if (s->Type() == audio_process::AudioSource::kTypeMusic) music_gain_ = s->TargetGain();
  });
}

void AudioProcessPlugin2::SetHeadSetOn(bool on) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetHeadSetOn"), [&] {
    headset_on_ = on;
    AP_LOG(rtc::kLogInfo, "SetHeadSetOn %d", on ? 1 : 0);
    // Unplugging switches ear return off. Plugging in again does not restore it; SetEarBackOn has
    // to be called once more.
    if (created_ && !on) ear_back_on_ = false;
  });
}

void AudioProcessPlugin2::SetEarBackOn(bool on) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetEarBackOn"), [&] {
    if (!created_) return;
    // The request is not remembered when no headset is present: turning ear return on first and
    // plugging in afterwards leaves it off.
    ear_back_on_ = on && headset_on_;
    if (ear_back_on_ && !playout_ring_) {
      playout_ring_ = RingBuffer_Create(static_cast<size_t>(ring_unit_ * 10), 1);
      playout_live_.store(playout_ring_ != nullptr);
    }
    AP_LOG(rtc::kLogInfo, "SetEarBackOn %d, real %d, HeadSetOn %d", on ? 1 : 0,
           ear_back_on_ ? 1 : 0, headset_on_ ? 1 : 0);
  });
}

void AudioProcessPlugin2::SetDenoise(bool on) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetDenoise"), [&] {
    if (!created_) return;
    for (auto& entry : sources_) entry.second->SetDenoise(on);
  });
}

// Returns -1 while not created and 0 when there is no capture source. Otherwise the first capture
// source found gets the mode and its result is returned; further ones are left as they are.
int32_t AudioProcessPlugin2::SetVoiceChangerPreMode(int32_t mode) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetVoiceChangerPreMode"), [&] {
    if (!created_) return;
    result = 0;
    for (auto& entry : sources_) {
      if (entry.second->Type() == audio_process::AudioSource::kTypeCapture) {
        result = entry.second->SetVoiceChangerPreMode(mode);
        return;
      }
    }
  });
  return result;
}

int32_t AudioProcessPlugin2::SetVoiceReverbPreMode(int32_t mode) {
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("SetVoiceReverbPreMode"), [&] {
    if (!created_) return;
    result = 0;
    for (auto& entry : sources_) {
      if (entry.second->Type() == audio_process::AudioSource::kTypeCapture) {
        result = entry.second->SetVoiceReverbPreMode(mode);
        return;
      }
    }
  });
  return result;
}

void AudioProcessPlugin2::ChangeOutAudioFormat(int32_t sample_rate, int32_t channels) {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("ChangeOutAudioFormat"), [&] {
    if (!created_) return;
    if (sample_rate < 8000 || sample_rate > 48000 || channels < 1 || channels > 2) return;
    out_rate_ = sample_rate;
    out_channels_ = channels;
    out_resampler_.reset();  // built for the previous output format
    // Rounded down where 10 ms is not a whole number of samples: 22050 Hz gives 220, not 220.5.
    // Deliver allows for the extra sample.
    out_samples_10ms_ = sample_rate / 100;
    out_bytes_10ms_ = out_samples_10ms_ * channels * 2;
  });
}

// True as soon as one source has denoising on; false with no sources.
bool AudioProcessPlugin2::IsDenoiseOn() {
  bool on = false;
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("IsDenoiseOn"), [&] {
    for (auto& entry : sources_) on = on || entry.second->IsDenoiseOn();
  });
  return on;
}

// Only notes the request. The next Tick that finds a primary source makes the link active and
// sends it the pre-roll, so delivery stays on the tick's path. A null link is ignored.
int32_t AudioProcessPlugin2::LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  AP_LOG(rtc::kLogDebug, "plugin a link process");
  if (link) {
    pending_link_ = link;
    link_changed_ = true;
  }
  return 0;
}

// The argument is tested for null but not compared with the current link. Output goes on to the
// old link until a Tick picks up the change, and after that it collects in the pre-roll.
int32_t AudioProcessPlugin2::UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) {
  AP_LOG(rtc::kLogDebug, "plugin a unlink process");
  if (link) {
    pending_link_.reset();
    link_changed_ = true;
  }
  return 0;
}

// extra_ carries the id of the target source. A stamp of zero or less means the capture time is
// unknown and is passed on as kNoCaptureTime, so that the block keeps its mixing time instead.
int32_t AudioProcessPlugin2::RouteToSource(const avbase::AudioFrame& audio) {
  audio_process::DefaultAudioSource* source = FindSource(audio.extra_);
  if (!source || !audio.Data()) return -1;
  source->PushData(reinterpret_cast<const int16_t*>(audio.Data()), audio.size_, audio.sample_rate_,
                   audio.channels_,
                   audio.timestamp1_us_ > 0 ? audio.timestamp1_us_
                                            : audio_process::DefaultAudioSource::kNoCaptureTime);
  return 0;
}

// Called with captured frames; stages them without waiting for the queue. Returns 0 only if the
// frame was staged: a full list, an unknown source id, missing data or a closed plugin gives -1.
// When the list is full the new frame is the one dropped.
int32_t AudioProcessPlugin2::RecordedDataIsAvailable(
    const std::shared_ptr<vyx::VYXAudioFrame>& frame) {
  const std::shared_ptr<avbase::AudioFrame>* audio = frame ? &frame->frame : nullptr;
  const bool usable = audio && *audio && (*audio)->Data();
  bool open = false;
  bool staged = false;
  std::shared_ptr<CoreTask> tick;
  {
    std::lock_guard<std::mutex> lock(staged_lock_);
    open = staged_open_;
    if (open && usable && staged_.size() < kMaxStagedFrames &&
        std::find(staged_ids_.begin(), staged_ids_.end(), (*audio)->extra_) != staged_ids_.end()) {
      staged_.push_back(*audio);
      staged = true;
      // If the flag is still set here, the posted tick has not yet begun, and its RouteStaged must
      // take this same lock later, so it will find this frame. Otherwise a tick is needed.
      if (!input_tick_queued_.load()) tick = input_tick_;
    }
  }
  // Posting happens outside the lock. The exchange lets one of several threads post the shared
  // task, and a failed post clears the flag again, or no later frame would ask for a tick.
  if (tick && !input_tick_queued_.exchange(true) && GetTaskQueue()->PostTask(tick) != 0) {
    input_tick_queued_.store(false);
  }
  if (!open || !usable) {
    AP_LOG(rtc::kLogError, "audio process null");
    return -1;
  }
  input_peak_ = PeakOf(**audio);
  return staged ? 0 : -1;
}

void AudioProcessPlugin2::RouteStaged() {
  {
    std::lock_guard<std::mutex> lock(staged_lock_);
    // The swap keeps the lock short: the frames are pushed into their sources afterwards, while
    // the capture thread can already stage new ones.
    routing_.swap(staged_);
  }
  for (const auto& audio : routing_) RouteToSource(*audio);
  routing_.clear();
}

// Frames arriving over a link go straight to their source, without staging and without asking for
// a tick; they are mixed when the next tick comes.
int32_t AudioProcessPlugin2::DataProcess(const std::shared_ptr<PluginData>& data,
                                         const std::shared_ptr<PluginLinkInfo>&) {
  if (!created_ || !data) {
    AP_LOG(rtc::kLogError, "audio process null");
    return -1;
  }
  auto frame = std::dynamic_pointer_cast<vyx::VYXAudioFrame>(data);
  if (!frame || !frame->frame) return -1;
  return RouteToSource(*frame->frame);
}

// Fills the device's buffer and returns byte_count whether it holds sound or silence. The format
// noted here is what WriteToPlayout converts to, and until it is known no source frames are
// written to the ring.
int32_t AudioProcessPlugin2::NeedMorePlayData(int32_t channels, int32_t sample_rate, void* data,
                                              int32_t byte_count) {
  if (play_channels_.load() != channels || play_rate_.load() != sample_rate) {
    play_channels_ = channels;
    play_rate_ = sample_rate;
  }
  if (!playout_live_.load()) {
    // No playout ring (no music source, no ear return): the answer is silence, given without
    // waking the queue from the device's thread.
    std::memset(data, 0, static_cast<size_t>(byte_count));
    return byte_count;
  }
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("NeedMorePlayData"), [&] {
    // All or nothing: if 1000 of 1920 requested bytes are there, the answer is silence and the
    // 1000 stay in the ring for the next request.
    if (playout_ring_ &&
        RingBuffer_AvailableRead(playout_ring_) >= static_cast<size_t>(byte_count)) {
      void* run = nullptr;
      const size_t n = RingBuffer_Read(playout_ring_, &run, data, static_cast<size_t>(byte_count));
      // The ring may return a pointer into its own memory instead of filling data, so the bytes
      // are copied only in that case.
      if (run != data) std::memcpy(data, run, n);
    } else {
      std::memset(data, 0, static_cast<size_t>(byte_count));
    }
  });
  return byte_count;
}

// One of two independent flags. Either being set counts as an interruption, and normal ticks
// return only when both are clear. No call is needed here for the end: the next input tick holds
// the looper again.
void AudioProcessPlugin2::SetCaptureInterrupted(bool interrupted) {
  interrupted_a_ = interrupted;
  AP_LOG(rtc::kLogWarning, "audio capture interrupt %d", interrupted ? 1 : 0);
  if (interrupted) ResumeLooper();
}

void AudioProcessPlugin2::SetCaptureInterruptedAlt(bool interrupted) {
  interrupted_b_ = interrupted;
  AP_LOG(rtc::kLogWarning, "audio capture interrupt %d", interrupted ? 1 : 0);
  if (interrupted) ResumeLooper();
}

void AudioProcessPlugin2::ResumeLooper() {
  // The input stops: the looper takes over the ticks (the handle is the queue's to change).
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  GetTaskQueue()->PostTask(
      CoreTask::create(CORE_LOCATION("ResumeLooper"), "resume looper", kTaskCommand, [weak] {
        auto self = weak.lock();
        auto* plugin = static_cast<AudioProcessPlugin2*>(self.get());
        if (plugin && plugin->looper_) plugin->looper_->Hold(false);
      }));
}

void AudioProcessPlugin2::OnSourceFrame(int32_t, rtcore::PcmFrame* frame) {
  // With ear return on, ProduceFrame writes the whole mix to the ring, music included; writing the
  // music here as well would play it twice.
  if (!created_ || ear_back_on_ || play_rate_.load() == 0 || play_channels_.load() == 0) return;
  WriteToPlayout(frame->data_,
                 static_cast<int32_t>(frame->samples_per_channel_ * frame->num_channels_),
                 frame->sample_rate_hz_, static_cast<int32_t>(frame->num_channels_));
}

// count is in samples over all channels. Converts to the device's format where needed and appends
// to the playout ring; the caller must be on the queue, which owns the ring and the resampler.
void AudioProcessPlugin2::WriteToPlayout(const int16_t* samples, int32_t count, int32_t rate,
                                         int32_t channels) {
  if (!playout_ring_) return;
  const int32_t play_rate = play_rate_.load();
  const int32_t play_channels = play_channels_.load();
  if (play_rate <= 0 || (play_channels != 1 && play_channels != 2)) return;
  if (rate != play_rate || channels != play_channels) {
    // Set up again only when one of the four format values changes. Doing so for every block would
    // discard the state that joins one block to the next.
    if (!play_resampler_ || rate != play_resampler_in_rate_ ||
        channels != play_resampler_in_channels_ || play_rate != play_resampler_out_rate_ ||
        play_channels != play_resampler_out_channels_) {
      play_buffer_.resize(kResampleBufferSamples);
      if (!play_resampler_) play_resampler_ = std::make_unique<CubicResampler>();
      CubicResampler_Init(play_resampler_.get(), rate, play_rate, channels);
      play_resampler_in_rate_ = rate;
      play_resampler_in_channels_ = channels;
      play_resampler_out_rate_ = play_rate;
      play_resampler_out_channels_ = play_channels;
      AP_LOG(rtc::kLogWarning,
             "audio  frame resample: playout output frame to sample form %d to %d, channel from "
             "%d to %d",
             rate, play_rate, channels, play_channels);
    }
    int32_t out_count = 0;
    if (CubicResampler_Process(play_resampler_.get(), samples, count, play_buffer_.data(),
                               kResampleBufferSamples, play_channels, &out_count) == 0 &&
        out_count > 0) {
      samples = play_buffer_.data();
      count = out_count;
    }
  }
  // The ring counts bytes, hence two per sample.
  RingBuffer_Write(playout_ring_, samples, static_cast<size_t>(count) * 2);
}

void AudioProcessPlugin2::TickForTesting() {
  GetTaskQueue()->InvokeInternal(CORE_LOCATION("Tick"), [this] { Tick(); });
}

void AudioProcessPlugin2::InputTickOnQueue() {
  // The input drives the ticks while it is not interrupted; the looper is the fallback.
  if (looper_) looper_->Hold(!interrupted_a_.load() && !interrupted_b_.load());
  Tick();
}

void AudioProcessPlugin2::Tick() {
  // Comes first so that the frames just captured count when NormalTick asks the primary source how
  // much it has.
  RouteStaged();
  if (!created_ || !primary_) return;
  // The flag is taken and cleared in one step, so a link change arriving during this tick is
  // handled by the next one.
  if (link_changed_.exchange(false)) {
    active_link_ = pending_link_;
    std::deque<std::shared_ptr<avbase::AudioFrame>> kept;
    // Empties the pre-roll on every change, so its frames go to a new link at most once and are
    // dropped on an unlink.
    kept.swap(pre_roll_);
    if (active_link_) {
      // A new push paces its sound from its own first frame: a stretch without frames before
      // it (a host that stopped feeding between pushes) is not owed to it as silence.
      bytes_sent_ = 0;
      start_time_us_ = 0;
      for (const auto& frame : kept) Deliver(frame);
    }
  }
  if (interrupted_a_.load() || interrupted_b_.load()) {
    InterruptedTick();
  } else {
    NormalTick();
  }
}

void AudioProcessPlugin2::NormalTick() {
  const int64_t now_ms = NowUs() / 1000;
  if (was_interrupted_) {
    // Covers the time between the last interrupted tick and this one in whole blocks: a gap of 35
    // ms gives 3.
    const int64_t gap = now_ms - last_interrupted_tick_ms_;
    if (gap >= 10) {
      for (int64_t i = 0; i < gap / 10; ++i) ProduceFrame();
    }
    was_interrupted_ = false;
  }
  // Moved along with each normal tick, so that a coming interruption counts the blocks it owes
  // from the last normal tick.
  interruption_start_ms_ = now_ms;
  interrupted_frames_ = 0;
  // What the primary source has buffered decides the number of blocks, not the clock. At most 4,
  // or 40 ms, per tick lets a backlog drain without holding the queue for long.
  for (int i = 0; i < 4 && primary_ && primary_->HasMoreThanOneFrame(); ++i) ProduceFrame();
}

void AudioProcessPlugin2::InterruptedTick() {
  const int64_t now_ms = NowUs() / 1000;
  // Interrupted before any normal tick: the output continues from now. Counting from time 0
  // instead would owe about now / 10 frames and hold the queue (and every caller waiting on
  // it, the capture thread among them) for hours.
  if (interruption_start_ms_ == kNoTickYet) interruption_start_ms_ = now_ms;
  // Counted from the start of the interruption, so lost remainders do not add up. With ticks 14,
  // 28 and 42 ms after the start, 1, 1 and 2 blocks are made, 4 in all; counting from tick to tick
  // would give 3.
  const int64_t n = (now_ms - interruption_start_ms_) / 10 - interrupted_frames_;
  if (n > 0) {
    for (int64_t i = 0; i < n; ++i) {
      ProduceFrame();
      ++interrupted_frames_;
    }
    if (n > 10) AP_LOG(rtc::kLogWarning, "compensat_frame is bigger, %d", static_cast<int>(n));
  }
  last_interrupted_tick_ms_ = now_ms;
  was_interrupted_ = true;
}

// Mixes one block and keeps the sent audio near the elapsed time: it drops the block when too far
// ahead and puts silence before it when too far behind. bytes_sent_ counts blocks and silence
// alike, linked or not.
void AudioProcessPlugin2::ProduceFrame() {
  const int64_t t = NowUs();
  auto audio = std::make_shared<avbase::AudioFrame>(bytes_10ms_, avbase::kAudioFormatS16, channels_,
                                                    sample_rate_, samples_10ms_, -1, t, t, t);
  mixer_->Mix(audio->Data());
  // The frame carries the capture time of the main source's samples in it, when known.
  const int64_t captured =
      primary_ ? primary_->TakeFrameCaptureUs() : audio_process::DefaultAudioSource::kNoCaptureTime;
  if (captured != audio_process::DefaultAudioSource::kNoCaptureTime) {
    audio->timestamp1_us_ = audio->timestamp2_us_ = audio->timestamp3_us_ = captured;
  }
  if (start_time_us_ == 0) start_time_us_ = t;
  const int64_t elapsed_ms = (t - start_time_us_) / 1000;
  // At 192000 bytes per second, 76800 bytes sent are 400 ms. If 190 ms have passed, the lead is
  // 210 ms, which reaches the limit, and the block is dropped.
  const int64_t ahead = bytes_sent_ * 1000 / bytes_per_second_ - elapsed_ms;
  if (ahead >= kMaxDriftMs) {
    AP_LOG(rtc::kLogWarning, "over send audio %d", static_cast<int>(ahead));
    // A dropped block was still mixed and its capture time taken, so the stamps move on past it as
    // well.
    next_stamp_us_ = audio->timestamp1_us_ + 10000;
    return;
  }
  // Fallen behind the wall clock (a microphone that stalled without an interruption): the gap
  // is filled with silence before this frame, in chunks of at most 10 ms stamped on from the
  // frame before the gap, so the stamps keep rising into this frame's. Placed after it, the
  // silence carried stamps past those of the frames that followed it.
  const int64_t sent_with_frame = bytes_sent_ + bytes_10ms_;
  // Example at 192000 bytes per second: 500 ms have passed and 49920 bytes, or 260 ms, are sent
  // including this block. The lag of 240 ms reaches the limit, the deficit is 96000 - 49920 =
  // 46080 bytes, and 24 chunks of 1920 close the whole gap, not just the part over the limit.
  if (elapsed_ms - sent_with_frame * 1000 / bytes_per_second_ >= kMaxDriftMs) {
    int64_t deficit = elapsed_ms * bytes_per_second_ / 1000 - sent_with_frame;
    while (deficit > 0) {
      const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(deficit, bytes_10ms_));
      // Set by an earlier block: the one that starts the pacing has an elapsed time of 0 and
      // cannot get here.
      const int64_t at = next_stamp_us_;
      const int32_t frames = chunk / (channels_ * 2);
      next_stamp_us_ += static_cast<int64_t>(frames) * 1000000 / sample_rate_;
      auto silence = std::make_shared<avbase::AudioFrame>(chunk, avbase::kAudioFormatS16, channels_,
                                                          sample_rate_, frames, -1, at, at, at);
      std::memset(silence->Data(), 0, static_cast<size_t>(chunk));
      Output(silence);
      bytes_sent_ += chunk;
      deficit -= chunk;
    }
  }
  next_stamp_us_ = audio->timestamp1_us_ + 10000;
  if (ear_back_on_ && play_rate_.load() != 0 && play_channels_.load() != 0) {
    WriteToPlayout(reinterpret_cast<const int16_t*>(audio->Data()), audio->size_ / 2, sample_rate_,
                   channels_);
  }
  Output(audio);
  bytes_sent_ += bytes_10ms_;
}

void AudioProcessPlugin2::Output(const std::shared_ptr<avbase::AudioFrame>& frame) {
  if (active_link_) {
    Deliver(frame);
    return;
  }
  pre_roll_.push_back(frame);
  // Two limits: the time span normally trims the oldest frames, while the frame count still bounds
  // the queue if stamps stand still or jump back. The span test leaves at least the newest frame.
  while (pre_roll_.size() > kMaxPreRollFrames ||
         (pre_roll_.size() > 1 &&
          frame->timestamp1_us_ - pre_roll_.front()->timestamp1_us_ >= kPreRollUs)) {
    pre_roll_.pop_front();
  }
}

// Needs a non-null active_link_, which both Output and Tick check first. A frame already in the
// output format is passed on as the same object, without a copy.
void AudioProcessPlugin2::Deliver(const std::shared_ptr<avbase::AudioFrame>& frame) {
  output_peak_ = PeakOf(*frame);
  if (frame->sample_rate_ == out_rate_ && frame->channels_ == out_channels_) {
    active_link_->SendData(std::make_shared<vyx::VYXAudioFrame>(frame));
    return;
  }
  if (!out_resampler_ || frame->sample_rate_ != out_resampler_rate_ ||
      frame->channels_ != out_resampler_channels_) {
    if (!out_resampler_) out_resampler_ = std::make_unique<CubicResampler>();
    CubicResampler_Init(out_resampler_.get(), frame->sample_rate_, out_rate_, frame->channels_);
    out_resampler_rate_ = frame->sample_rate_;
    out_resampler_channels_ = frame->channels_;
    AP_LOG(rtc::kLogWarning,
           "audio frame resample: record output frame to sample form %d to %d, channel from %d "
           "to %d",
           frame->sample_rate_, out_rate_, frame->channels_, out_channels_);
  }
  // Room for one sample more than 10 ms: where 10 ms is no whole number of samples at the
  // output rate (22050 Hz), the resampler gives the frames alternately one sample less and
  // one more, and each frame carries what it was given, so no time is lost or added.
  const int32_t capacity = out_bytes_10ms_ + out_channels_ * 2;
  auto out = std::make_shared<avbase::AudioFrame>(
      capacity, avbase::kAudioFormatS16, out_channels_, out_rate_, out_samples_10ms_, -1,
      frame->timestamp1_us_, frame->timestamp1_us_, frame->timestamp1_us_);
  int32_t count = 0;
  if (CubicResampler_Process(out_resampler_.get(), reinterpret_cast<const int16_t*>(frame->Data()),
                             frame->size_ / 2, reinterpret_cast<int16_t*>(out->Data()),
                             capacity / 2, out_channels_, &count) == 0) {
    if (count == 0) return;  // a short chunk that ends before the next output
    // The resampler reports samples over all channels. For 22050 Hz stereo, a count of 442 means
    // 221 samples per channel and 884 bytes, which just fills the capacity.
    out->samples_ = count / out_channels_;
    out->size_ = count * 2;
  } else {
    // A frame the resampler refuses still holds its place in time, as silence.
    std::memset(out->Data(), 0, static_cast<size_t>(out_bytes_10ms_));
    out->size_ = out_bytes_10ms_;
  }
  active_link_->SendData(std::make_shared<vyx::VYXAudioFrame>(out));
}

}  // namespace avcore
