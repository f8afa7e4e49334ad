// Chooses the playout operation of each 10 ms output block from where the output stands, the
// next packet, the previous outcome, the delay manager's target and the smoothed buffer level.
// DecisionLogicNormal serves the playout modes on and streaming, with a fast start that drains
// an over-full buffer in the first seconds and a comfort-noise hold-off at high targets;
// DecisionLogicFax serves off and fax. Owned by the jitter buffer; used on its pull thread
// under its lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECISION_LOGIC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECISION_LOGIC_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audiojb_modes.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace rtcore_qos {

class BufferLevelFilter;
class DecoderDatabase;
class DelayManager;
class Expand;
class PacketBuffer;
class SyncBuffer;
struct Packet;

class DecisionLogic {
 public:
  // Everything passed in is borrowed. Nothing for a playout mode outside 0 to 3.
  static std::unique_ptr<DecisionLogic> Create(int fs_hz, size_t output_size_samples,
                                               AudioJbPlayoutMode playout_mode,
                                               DecoderDatabase* decoder_database,
                                               const PacketBuffer& packet_buffer,
                                               DelayManager* delay_manager,
                                               BufferLevelFilter* buffer_level_filter,
                                               const TickTimer* tick_timer);

  DecisionLogic(int fs_hz, size_t output_size_samples, AudioJbPlayoutMode playout_mode,
                DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                const TickTimer* tick_timer);
  virtual ~DecisionLogic();
  DecisionLogic(const DecisionLogic&) = delete;
  DecisionLogic& operator=(const DecisionLogic&) = delete;

  void ResetForNewStream();
  void SetSampleRate(int fs_hz, size_t output_size_samples);

  // `next_packet` is the packet buffer's next packet or null; `reset_decoder` is set when the
  // decoder must be reset.
  AudioJbOperation ChooseOperation(const SyncBuffer& sync_buffer, const Expand& expand,
                                   size_t decoder_frame_length, const Packet* next_packet,
                                   AudioJbMode prev_mode, bool play_dtmf,
                                   size_t generated_noise_samples, bool* reset_decoder);

  // Counts consecutive expands; called with every operation finally performed.
  virtual void NoteOperation(AudioJbOperation operation);

  CngState cng_state() const { return cng_state_; }
  void SetCngOff() { cng_state_ = CngState::Off; }
  size_t noise_fast_forward() const { return noise_fast_forward_; }
  size_t packet_length_samples() const { return packet_length_samples_; }
  void set_packet_length_samples(size_t value) { packet_length_samples_ = value; }
  void set_sample_memory(int32_t value) { sample_memory_ = value; }
  void AddSampleMemory(int32_t value) { sample_memory_ += value; }
  void set_prev_time_scale(bool value) { prev_time_scale_ = value; }
  int consecutive_expands() const { return num_consecutive_expands_; }

 protected:
  static constexpr int kMinTimescaleInterval = 5;  // ticks of 10 ms

  virtual AudioJbOperation DecideWithPacketState(const SyncBuffer& sync_buffer,
                                                 const Expand& expand, size_t decoder_frame_length,
                                                 const Packet* next_packet, AudioJbMode prev_mode,
                                                 bool play_dtmf, bool* reset_decoder,
                                                 size_t generated_noise_samples) = 0;
  bool TimescaleAllowed() const {
    return !timescale_countdown_ || timescale_countdown_->Finished();
  }

  DecoderDatabase* decoder_database_;
  const PacketBuffer& packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  const TickTimer* tick_timer_;
  int fs_mult_;
  size_t output_size_samples_;
  CngState cng_state_ = CngState::Off;
  size_t noise_fast_forward_ = 0;
  size_t packet_length_samples_ = 0;
  int sample_memory_ = 0;
  bool prev_time_scale_ = false;
  int64_t first_decision_ms_ = 0;
  rtcore::Clock* clock_;
  int last_buffer_size_ = 0;
  std::unique_ptr<TickTimer::Countdown> timescale_countdown_;
  int num_consecutive_expands_ = 0;
  const AudioJbPlayoutMode playout_mode_;
};

class DecisionLogicNormal : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;

 protected:
  AudioJbOperation DecideWithPacketState(const SyncBuffer& sync_buffer, const Expand& expand,
                                         size_t decoder_frame_length, const Packet* next_packet,
                                         AudioJbMode prev_mode, bool play_dtmf, bool* reset_decoder,
                                         size_t generated_noise_samples) override;
  virtual AudioJbOperation DecideForFuturePacket(const SyncBuffer& sync_buffer,
                                                 const Expand& expand, size_t decoder_frame_length,
                                                 AudioJbMode prev_mode, uint32_t target_timestamp,
                                                 uint32_t available_timestamp, bool play_dtmf,
                                                 size_t generated_noise_samples);
  virtual AudioJbOperation DecideForExpectedPacket(AudioJbMode prev_mode, bool play_dtmf);
  virtual AudioJbOperation DecideWithoutPacket(bool play_dtmf);

 private:
  AudioJbOperation CngOperation(AudioJbMode prev_mode, uint32_t target_timestamp,
                                uint32_t available_timestamp, size_t generated_noise_samples);

  int consecutive_accelerates_ = 0;
  int consecutive_non_accelerates_ = 0;
  bool accelerate_paused_ = false;
  bool fast_start_ = false;
};

class DecisionLogicFax : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;

 protected:
  AudioJbOperation DecideWithPacketState(const SyncBuffer& sync_buffer, const Expand& expand,
                                         size_t decoder_frame_length, const Packet* next_packet,
                                         AudioJbMode prev_mode, bool play_dtmf, bool* reset_decoder,
                                         size_t generated_noise_samples) override;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECISION_LOGIC_H_
