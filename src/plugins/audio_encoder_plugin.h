// Turns processed PCM (vyx::VYXAudioFrame from the audio process plugin) into encoded audio
// packets (avcore::AudioPacket) for the pusher linked downstream. Runs on its own queue
// "a_encode3_tid": frames, link changes and the engine's synchronous calls all run there, so
// the plugin and its encoder callback need no lock. Problems (wrong data, data before InitEnc,
// encoder failures, a data backlog above 100 queued frames and its end) go to the engine as
// AudioEncoderStateRsp messages, synchronously from the plugin's thread.
#ifndef PLUGINS_AUDIO_ENCODER_PLUGIN_H_
#define PLUGINS_AUDIO_ENCODER_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "core/plugin_interface.h"
#include "plugins/audio_encoder.h"

namespace avbase {
class AudioEncoderFactory;
}

namespace avcore {

constexpr int32_t kAudioEncoderPluginId = 3;

// State codes sent to the engine and results of the plugin's operations.
constexpr int32_t kAudioEncoderBacklogCleared = 0x10003001;
constexpr int32_t kAudioEncoderBacklog = 0x10003002;
constexpr int32_t kAudioEncoderInvalidData = 0x10003205;
constexpr int32_t kAudioEncoderMissing = 0x10003208;
// kAudioEncoderErrNoEncoder (0x10003204): a frame before InitEnc, or UnInitEnc without one.

constexpr int32_t MORVO_AENCODER_RESET = 1;
constexpr int32_t kAudioPacketCodecTag = 1001;

// The encoder's handler: wraps each encoded frame into a packet for the link and counts
// packets per second. Lives on the plugin's queue.
class AudioEncoderCallback : public avbase::AudioEncoderHandler {
 public:
  using ClockMs = int64_t (*)();

  AudioEncoderCallback(MicroCoreHandler* core, ClockMs clock) : core(core), clock(clock) {}

  // 0 when the link took the packet, -1 without a link or when it refused.
  int OnEncodedData(const std::shared_ptr<avbase::EncodedAudioFrame>& frame) override;
  // Sends the code to the engine; 0.
  int OnError(int code) override;
  void SetClock(ClockMs clock_ms) { clock = clock_ms; }

  int64_t windowStartMs = 0;
  int32_t packetsInWindow = 0;
  int32_t packetsPerSecond = 0;
  avbase::AudioEncoderConfig config;
  MicroCoreHandler* const core;
  std::shared_ptr<PluginLinkInfo> link;

 private:
  ClockMs clock;
};

class AudioEncoderPlugin : public PluginInterface {
 public:
  static constexpr int32_t kBacklogLimit = 100;

  AudioEncoderPlugin(MicroCoreHandler* core, int32_t id);
  ~AudioEncoderPlugin() override;

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override;
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override;
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Control path: each runs on the plugin's queue while the caller waits; 0x800003e9 when the
  // queue is stopped.
  // Clamps the HE-AAC bitrate in `config` (the caller's record), then makes and initialises
  // the encoder: 0, kAudioEncoderMissing, or the encoder's Init result.
  int InitEnc(avbase::AudioEncoderConfig* config);
  // Releases the encoder: 0, or kAudioEncoderErrNoEncoder without one.
  int UnInitEnc(int unused);
  // 0: the bitrate in bits per second times 1000; 1: packets in the last second; else 0.
  int getAudioEncoderInfo(int index);

  // The wall clock of the packet counter, in ms.
  void SetClockForTesting(AudioEncoderCallback::ClockMs clock);

 private:
  int InitEncOnQueue(avbase::AudioEncoderConfig* config);
  int UnInitEncOnQueue();
  void CheckBacklog();
  void SendState(int32_t code);
  int RunOnQueue(const char* name, const std::function<int()>& body);

  std::shared_ptr<PluginLinkInfo> link;
  std::unique_ptr<avbase::AudioEncoder> encoder;
  std::shared_ptr<avbase::AudioEncoderFactory> factory;
  std::unique_ptr<AudioEncoderCallback> callback;
  int32_t backlogLimit = kBacklogLimit;
  int32_t bitrate = 0;
  bool backlogWarned = false;
  int32_t mState = MORVO_AENCODER_RESET;
  int32_t pendingDataTasks = 0;
};

// The bitrate clamp for HE-AAC records, applied in place (may also change the object type
// and the bit-stream type).
void ClampHeAacBitrate(avbase::AudioEncoderConfig* config);

}  // namespace avcore

#endif  // PLUGINS_AUDIO_ENCODER_PLUGIN_H_
