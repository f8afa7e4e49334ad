// The audio mixing desk of a push. Keeps one mixing source per incoming stream (the
// microphone through the device plugin's transport, music and other streams through plugin
// links), mixes all of them every 10 ms on its own queue and sends each mix, paced to the wall
// clock and converted to the output format, to the plugin linked after it. It also fills the
// device's playout with music, or with the whole mix while in-ear monitoring is on.
//
// Every public operation, both inputs, the playout reads and the mixing loop run on the
// plugin's queue; only the interruption flags, the link-changed flag and the playout format
// are touched from other threads, as atomics.
#ifndef PLUGINS_AUDIO_PROCESS_PLUGIN2_H_
#define PLUGINS_AUDIO_PROCESS_PLUGIN2_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/plugin_interface.h"
#include "core/vyx_audio_transport.h"
#include "plugins/audio_source.h"

struct CubicResampler;
struct RingBuffer;

namespace avbase {
class AudioFrame;
}  // namespace avbase

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace audio_process {
class AudioMixerImpl;
}  // namespace audio_process

namespace avcore {

struct DispatcherLooperId;
class CoreTask;

constexpr int32_t kAudioProcessPluginId = 1;

constexpr int32_t kAudioSourceNotCreated = -111;

class AudioProcessPlugin2 : public PluginInterface,
                            public VYXAudioTransport,
                            public audio_process::AudioSourceCallback {
 public:
  // `clock` (not owned) gives the wall clock of the pacing; the system clock when null.
  AudioProcessPlugin2(MicroCoreHandler* core, int32_t id, rtcore::Clock* clock = nullptr);
  ~AudioProcessPlugin2() override;

  int32_t Create(int32_t sample_rate, int32_t channels);
  int32_t Destroy();
  // The new source's id, or -111 before Create. The mix goes at the pace of one source: a
  // capture source or one added as `primary` (the push's own sound) takes that role, else the
  // first source has it.
  int32_t AddAudioSource(int32_t type, int32_t scene, bool primary = false);
  bool RemoveAudioSource(int32_t source_id);
  void SetPaused(int32_t source_id, bool paused);
  void SetMute(int32_t source_id, bool mute);
  void SetMute(bool mute);
  void SetVolume(int32_t source_id, int32_t volume_index);
  void SetHeadSetOn(bool on);
  void SetEarBackOn(bool on);
  void SetDenoise(bool on);
  int32_t SetVoiceChangerPreMode(int32_t mode);
  int32_t SetVoiceReverbPreMode(int32_t mode);
  void ChangeOutAudioFormat(int32_t sample_rate, int32_t channels);
  bool IsDenoiseOn();

  int32_t input_peak() const { return input_peak_.load(); }
  // Gains (Q9, 512 = unity) last set on the microphone and the music source. Any thread.
  int32_t capture_gain() const { return capture_gain_.load(); }
  int32_t music_gain() const { return music_gain_.load(); }
  int32_t output_peak() const { return output_peak_.load(); }

  // Tests drive the mixing loop by hand: no looper is started by Create.
  void SetManualTickForTesting(bool manual) { manual_tick_ = manual; }
  // One loop tick on the plugin queue.
  void TickForTesting();

  // PluginInterface.
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>&) override { return 0; }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t UnInit() override;

  // VYXAudioTransport, from the device plugin's audio threads.
  int32_t NeedMorePlayData(int32_t channels, int32_t sample_rate, void* data,
                           int32_t byte_count) override;
  int32_t RecordedDataIsAvailable(const std::shared_ptr<vyx::VYXAudioFrame>& frame) override;
  void SetCaptureInterrupted(bool interrupted) override;
  void SetCaptureInterruptedAlt(bool interrupted) override;

  // audio_process::AudioSourceCallback: music frames for the playout.
  void OnSourceFrame(int32_t ssrc, rtcore::PcmFrame* frame) override;

  // On the queue: a tick asked for by the capture input; the looper is held while these come.
  void InputTickOnQueue();

 private:
  int64_t NowUs() const;
  void Tick();
  // Releases the looper, from any thread.
  void ResumeLooper();
  void NormalTick();
  void InterruptedTick();
  void ProduceFrame();
  void Deliver(const std::shared_ptr<avbase::AudioFrame>& frame);
  // Delivers `frame`, or keeps it in the pre-roll while nothing is linked.
  void Output(const std::shared_ptr<avbase::AudioFrame>& frame);
  int32_t RouteToSource(const avbase::AudioFrame& audio);
  // Routes the capture frames staged since the last tick, in arrival order.
  void RouteStaged();
  audio_process::DefaultAudioSource* FindSource(int32_t id);
  // Writes `count` interleaved samples of (rate, channels) into the playout ring, converted to
  // the playout format.
  void WriteToPlayout(const int16_t* samples, int32_t count, int32_t rate, int32_t channels);
  void StopLooper();

  rtcore::Clock* const clock_;
  bool manual_tick_ = false;
  std::shared_ptr<DispatcherLooperId> looper_;
  // The mixing follows the capture input's cycle: each staged capture frame asks for a tick
  // (one at a time), and the 10 ms looper is held meanwhile. It is released when the input
  // is interrupted or its source goes, so the mix keeps its pace without input.
  std::shared_ptr<CoreTask> input_tick_;  // under staged_lock_
  std::atomic<bool> input_tick_queued_{false};

  std::shared_ptr<PluginLinkInfo> pending_link_;
  std::shared_ptr<PluginLinkInfo> active_link_;
  std::atomic<bool> link_changed_{false};
  // The last output frames produced while nothing was linked (kPreRollUs of capture time): a
  // new link gets them first, since the first picture of a push can have been captured before
  // the push linked its audio.
  static constexpr int64_t kPreRollUs = 1000000;
  static constexpr size_t kMaxPreRollFrames = 200;
  std::deque<std::shared_ptr<avbase::AudioFrame>> pre_roll_;

  bool created_ = false;
  bool headset_on_ = false;
  bool ear_back_on_ = false;
  int32_t last_source_id_ = -1;

  // Working format.
  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  int32_t samples_10ms_ = 0;  // per channel
  int32_t bytes_10ms_ = 0;
  int32_t ring_unit_ = 0;
  // Output format.
  int32_t out_rate_ = 0;
  int32_t out_channels_ = 0;
  int32_t out_samples_10ms_ = 0;
  int32_t out_bytes_10ms_ = 0;
  int32_t out_resampler_rate_ = 0;
  int32_t out_resampler_channels_ = 0;
  // Playout format of the device's last request; written on the playout thread.
  std::atomic<int32_t> play_channels_{0};
  std::atomic<int32_t> play_rate_{0};
  int32_t play_resampler_in_rate_ = 0;
  int32_t play_resampler_in_channels_ = 0;
  int32_t play_resampler_out_rate_ = 0;
  int32_t play_resampler_out_channels_ = 0;

  // Pacing.
  int64_t bytes_sent_ = 0;
  int64_t start_time_us_ = 0;
  int64_t next_stamp_us_ = 0;  // time of the sample after the last frame produced
  int32_t bytes_per_second_ = 0;
  int64_t interruption_start_ms_ = 0;
  uint32_t interrupted_frames_ = 0;
  int64_t last_interrupted_tick_ms_ = 0;
  bool was_interrupted_ = false;

  std::atomic<int32_t> input_peak_{0};
  std::atomic<int32_t> capture_gain_{512};
  std::atomic<int32_t> music_gain_{512};
  std::atomic<int32_t> output_peak_{0};

  audio_process::DefaultAudioSource* primary_ = nullptr;
  std::map<int32_t, std::unique_ptr<audio_process::DefaultAudioSource>> sources_;
  std::shared_ptr<audio_process::AudioMixerImpl> mixer_;
  RingBuffer* playout_ring_ = nullptr;
  // Set while playout_ring_ exists; read by the device's thread without the queue.
  std::atomic<bool> playout_live_{false};
  // Capture frames from the device's thread wait here for the next tick, which routes them
  // before it mixes: the device's thread neither waits for this queue nor wakes it per frame.
  // Whether the plugin is created and its source ids are mirrored here, under the same lock,
  // so the device's call is still answered at once.
  static constexpr size_t kMaxStagedFrames = 200;
  std::mutex staged_lock_;
  bool staged_open_ = false;
  std::vector<int32_t> staged_ids_;
  std::vector<std::shared_ptr<avbase::AudioFrame>> staged_;
  std::vector<std::shared_ptr<avbase::AudioFrame>> routing_;  // queue only
  std::atomic<bool> interrupted_a_{false};
  std::atomic<bool> interrupted_b_{false};
  std::unique_ptr<CubicResampler> out_resampler_;
  std::unique_ptr<CubicResampler> play_resampler_;
  std::vector<int16_t> play_buffer_;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_PROCESS_PLUGIN2_H_
