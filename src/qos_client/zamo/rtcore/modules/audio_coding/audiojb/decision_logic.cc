/*
 * Chooses what the jitter buffer plays for each output block: decoded audio, comfort noise,
 * concealment, a tone or time-stretched audio. ChooseOperation records the previous mode, feeds
 * the buffer level to the filter and then calls DecideWithPacketState, which the two subclasses
 * answer differently. DecisionLogicNormal weighs the next packet's timestamp, the filtered level
 * and the delay target, while DecisionLogicFax looks at timestamps and the noise state and does no
 * time-stretching. The normal logic also reads the run of Expand results kept by NoteOperation,
 * which therefore has to be told each operation chosen.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decision_logic.h"

#include <algorithm>
#include <limits>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/buffer_level_filter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {

namespace {

constexpr int kTimescaleCountdownTicks = 6;
// The test is for more than this, so a run of 101 is the first to trigger the reset.
constexpr int kMaxConsecutiveExpandsBeforeReset = 100;
constexpr int kFastStartBufferedMs = 300;
// A backlog is detected only this soon after the first expected packet's decision; the fast start
// it opens can last longer, until the buffer drops below 300 ms.
constexpr int64_t kFastStartDetectMs = 120;
constexpr int64_t kFastAccelerateHoldMs = 12000;
constexpr int64_t kFastStartPacingMs = 10000;

// Future samples: the sync buffer's beyond the overlap that expand keeps, plus the packets'.
size_t CurrentSize(const SyncBuffer& sync_buffer, const Expand& expand, size_t packet_samples) {
  const size_t future = sync_buffer.FutureLength();
  const size_t overlap = expand.overlap_length();
  // A future shorter than the overlap counts as none, not as a wrapped huge size.
  return (future > overlap ? future - overlap : 0) + packet_samples;
}

}  // namespace

std::unique_ptr<DecisionLogic> DecisionLogic::Create(int fs_hz, size_t output_size_samples,
                                                     AudioJbPlayoutMode playout_mode,
                                                     DecoderDatabase* decoder_database,
                                                     const PacketBuffer& packet_buffer,
                                                     DelayManager* delay_manager,
                                                     BufferLevelFilter* buffer_level_filter,
                                                     const TickTimer* tick_timer) {
  switch (playout_mode) {
    case AudioJbPlayoutMode::On:
    case AudioJbPlayoutMode::Streaming:
      return std::make_unique<DecisionLogicNormal>(fs_hz, output_size_samples, playout_mode,
                                                   decoder_database, packet_buffer, delay_manager,
                                                   buffer_level_filter, tick_timer);
    case AudioJbPlayoutMode::Off:
    case AudioJbPlayoutMode::Fax:
      return std::make_unique<DecisionLogicFax>(fs_hz, output_size_samples, playout_mode,
                                                decoder_database, packet_buffer, delay_manager,
                                                buffer_level_filter, tick_timer);
  }
  return nullptr;
}

// fs_mult_ counts multiples of 8000 Hz, so 48000 gives 6. The rate must be at least 8000, or the
// later division by fs_mult_ * 8000 would be by zero.
DecisionLogic::DecisionLogic(int fs_hz, size_t output_size_samples, AudioJbPlayoutMode playout_mode,
                             DecoderDatabase* decoder_database, const PacketBuffer& packet_buffer,
                             DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter,
                             const TickTimer* tick_timer)
    : decoder_database_(decoder_database),
      packet_buffer_(packet_buffer),
      delay_manager_(delay_manager),
      buffer_level_filter_(buffer_level_filter),
      tick_timer_(tick_timer),
      fs_mult_(fs_hz / 8000),
      output_size_samples_(output_size_samples),
      clock_(rtcore::Clock::SystemClock()),
      timescale_countdown_(tick_timer->GetNewCountdown(kTimescaleCountdownTicks)),
      playout_mode_(playout_mode) {}

DecisionLogic::~DecisionLogic() = default;

// Forgets the packet length, so the level reads as 0 packets until it is set again, and drops a
// pending stretch so that the old stream's samples do not correct the new level. The comfort-noise
// state and the expand count are not touched here.
void DecisionLogic::ResetForNewStream() {
  packet_length_samples_ = 0;
  sample_memory_ = 0;
  prev_time_scale_ = false;
  timescale_countdown_ = tick_timer_->GetNewCountdown(kTimescaleCountdownTicks);
  last_buffer_size_ = 0;
}

void DecisionLogic::SetSampleRate(int fs_hz, size_t output_size_samples) {
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = output_size_samples;
}

AudioJbOperation DecisionLogic::ChooseOperation(const SyncBuffer& sync_buffer, const Expand& expand,
                                                size_t decoder_frame_length,
                                                const Packet* next_packet, AudioJbMode prev_mode,
                                                bool play_dtmf, size_t generated_noise_samples,
                                                bool* reset_decoder) {
  // Any other previous mode leaves cng_state_ as it was, so noise stays the answer to a missing
  // packet after it has begun; no step in this method turns it off.
  if (prev_mode == ModeComfortNoise) {
    cng_state_ = CngState::PacketCngOn;
  } else if (prev_mode == ModeCodecInternalComfortNoise) {
    cng_state_ = CngState::CodecInternalCngOn;
  }

  const size_t cur_size_samples =
      CurrentSize(sync_buffer, expand, packet_buffer_.NumSamplesInBuffer(decoder_frame_length));

  // A requested stretch counts only if the previous block really ended in a stretching mode.
  // Otherwise sample_memory_ must not correct the level.
  prev_time_scale_ =
      prev_time_scale_ &&
      (prev_mode == ModeAccelerateSuccess || prev_mode == ModeAccelerateLowEnergy ||
       prev_mode == ModePreemptiveExpandSuccess || prev_mode == ModePreemptiveExpandLowEnergy);

  // The level is not followed while comfort noise plays.
  if (prev_mode != ModeComfortNoise && prev_mode != ModeCodecInternalComfortNoise) {
    buffer_level_filter_->SetTargetLevel(delay_manager_->BaseTargetLevel());
    // A packet length of 0 means not known yet and must not be divided by. With 960-sample
    // packets, 2000 samples count as 2 packets.
    const size_t buffer_size_packets =
        packet_length_samples_ > 0 ? cur_size_samples / packet_length_samples_ : 0;
    int time_stretched_samples = 0;
    if (prev_time_scale_) {
      time_stretched_samples = sample_memory_;
      timescale_countdown_ = tick_timer_->GetNewCountdown(kMinTimescaleInterval);
    }
    last_buffer_size_ = static_cast<int>(cur_size_samples);
    buffer_level_filter_->Update(buffer_size_packets, time_stretched_samples,
                                 packet_length_samples_);
    // Cleared once its samples are passed on, so one stretch is not counted twice.
    prev_time_scale_ = false;
  }

  return DecideWithPacketState(sync_buffer, expand, decoder_frame_length, next_packet, prev_mode,
                               play_dtmf, reset_decoder, generated_noise_samples);
}

void DecisionLogic::NoteOperation(AudioJbOperation operation) {
  num_consecutive_expands_ =
      operation == AudioJbOperation::Expand ? num_consecutive_expands_ + 1 : 0;
}

// The order of the checks matters. A comfort-noise packet is handled before the long-concealment
// reset, and the reset before the timestamps are compared, so after 101 expands in a row another
// kind of packet is played whatever its timestamp.
AudioJbOperation DecisionLogicNormal::DecideWithPacketState(
    const SyncBuffer& sync_buffer, const Expand& expand, size_t decoder_frame_length,
    const Packet* next_packet, AudioJbMode prev_mode, bool play_dtmf, bool* reset_decoder,
    size_t generated_noise_samples) {
  // Never stay in error: conceal without a packet, ask for a reset with one.
  if (prev_mode == ModeError) {
    return next_packet ? AudioJbOperation::Undefined : AudioJbOperation::Expand;
  }
  if (!next_packet) return DecideWithoutPacket(play_dtmf);

  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  const uint32_t available_timestamp = next_packet->timestamp;

  if (decoder_database_->IsComfortNoise(next_packet->payload_type)) {
    return CngOperation(prev_mode, target_timestamp, available_timestamp, generated_noise_samples);
  }
  if (num_consecutive_expands_ > kMaxConsecutiveExpandsBeforeReset) {
    *reset_decoder = true;
    return AudioJbOperation::Normal;
  }
  if (available_timestamp == target_timestamp) {
    return DecideForExpectedPacket(prev_mode, play_dtmf);
  }
  // Behind the output within 5 s: the caller resets. Further behind it is taken as future.
  if (PacketBuffer::IsObsoleteTimestamp(available_timestamp, target_timestamp,
                                        static_cast<uint32_t>(fs_mult_) * 40000)) {
    return AudioJbOperation::Undefined;
  }
  const AudioJbOperation result =
      DecideForFuturePacket(sync_buffer, expand, decoder_frame_length, prev_mode, target_timestamp,
                            available_timestamp, play_dtmf, generated_noise_samples);
  ZAMO_LOG(kLogVerbose) << "audiojb check pkt.seq=" << next_packet->sequence_number
                        << " if obsolete, ava.time=" << available_timestamp
                        << ", tgt.time=" << target_timestamp
                        << ", interl=" << (available_timestamp - target_timestamp)
                        << ", op=" << static_cast<int>(result);
  return result;
}

// Decides between using the waiting noise packet and going on with the present noise. With a
// target of 512 and 320-sample packets the optimal level is 640. A packet 1000 samples ahead
// exceeds it by 360, more than half of 640, so 360 is added to noise_fast_forward_ and the
// difference becomes -640; one 900 ahead exceeds it by 260 and changes nothing.
AudioJbOperation DecisionLogicNormal::CngOperation(AudioJbMode prev_mode, uint32_t target_timestamp,
                                                   uint32_t available_timestamp,
                                                   size_t generated_noise_samples) {
  // The subtraction wraps in 32 bits and is then read as signed, so a position of 5 against a
  // packet at 4294967291 gives 10. Negative means the packet is still ahead of the noise generated
  // so far.
  int32_t timestamp_diff = static_cast<int32_t>(
      static_cast<uint32_t>(generated_noise_samples + target_timestamp) - available_timestamp);
  // TargetLevel is in packets in Q8, 256 being one packet; the 64-bit product cannot overflow
  // before the shift.
  const int32_t optimal_level_samples =
      static_cast<int32_t>((static_cast<int64_t>(delay_manager_->TargetLevel()) *
                            static_cast<int64_t>(packet_length_samples_)) >>
                           8);
  const int64_t excess_waiting_time_samples =
      -static_cast<int64_t>(timestamp_diff) - optimal_level_samples;
  if (excess_waiting_time_samples > optimal_level_samples / 2) {
    // Waiting would run the buffer far above its target: cut the noise short instead.
    noise_fast_forward_ += static_cast<size_t>(excess_waiting_time_samples);
    timestamp_diff = static_cast<int32_t>(std::clamp<int64_t>(-int64_t{optimal_level_samples},
                                                              std::numeric_limits<int32_t>::min(),
                                                              std::numeric_limits<int32_t>::max()));
  }
  // Waiting is possible only if packet-driven noise already plays; otherwise the packet is used at
  // once, early or not.
  if (timestamp_diff < 0 && prev_mode == ModeComfortNoise) {
    return AudioJbOperation::ComfortNoiseNoPacket;
  }
  noise_fast_forward_ = 0;
  return AudioJbOperation::ComfortNoise;
}

AudioJbOperation DecisionLogicNormal::DecideWithoutPacket(bool play_dtmf) {
  if (cng_state_ == CngState::PacketCngOn) return AudioJbOperation::ComfortNoiseNoPacket;
  if (cng_state_ == CngState::CodecInternalCngOn) {
    return AudioJbOperation::CodecInternalComfortNoise;
  }
  return play_dtmf ? AudioJbOperation::Dtmf : AudioJbOperation::Expand;
}

// The level decides how the awaited packet is played: fast acceleration from four times the upper
// limit, acceleration from the upper limit, expansion below the lower limit, otherwise plain. A
// fast start tones this down by replacing or pausing some of the accelerations.
AudioJbOperation DecisionLogicNormal::DecideForExpectedPacket(AudioJbMode prev_mode,
                                                              bool play_dtmf) {
  const int64_t now_ms = clock_->NowMillis();
  // Zero means not set; the time is taken once and anchors the three fast-start periods.
  if (first_decision_ms_ == 0) first_decision_ms_ = now_ms;
  // At 48000 Hz, 14400 samples make 300 ms. last_buffer_size_ is not refreshed while comfort noise
  // plays, so this can describe an earlier block.
  const int32_t buffered_ms =
      static_cast<int32_t>(static_cast<int64_t>(last_buffer_size_) * 1000 / (fs_mult_ * 8000));
  // A server's cached group of pictures arrives with its audio at once: drain that backlog
  // at the stream's start without piling accelerates onto each other.
  if (QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.load() &&
      buffered_ms > kFastStartBufferedMs && now_ms < first_decision_ms_ + kFastStartDetectMs) {
    fast_start_ = true;
  } else if (buffered_ms < kFastStartBufferedMs) {
    fast_start_ = false;
  }

  AudioJbOperation result = AudioJbOperation::Normal;
  if (prev_mode != ModeExpand && !play_dtmf) {
    int low_limit;
    int high_limit;
    delay_manager_->BufferLimits(&low_limit, &high_limit);
    const int level = buffer_level_filter_->FilteredLevel();
    // This test stands before TimescaleAllowed, so a very high level is acted on without waiting
    // for its consent.
    if (level >= high_limit * 4) {
      if (!fast_start_ || now_ms >= first_decision_ms_ + kFastAccelerateHoldMs) {
        return AudioJbOperation::FastAccelerate;
      }
      result = AudioJbOperation::Accelerate;
    }
    if (TimescaleAllowed()) {
      // A return here leaves the pacing counters below unchanged.
      if (level >= high_limit) return AudioJbOperation::Accelerate;
      if (level < low_limit) return AudioJbOperation::PreemptiveExpand;
    }
  }

  if (!fast_start_ || buffered_ms <= kFastStartBufferedMs ||
      now_ms >= first_decision_ms_ + kFastStartPacingMs) {
    return result;
  }
  // While accelerates keep being asked for, this gives three of them, then four Normal blocks,
  // then three again. Each counter is cleared when the other grows, so the two tests cannot both
  // hold.
  if (consecutive_non_accelerates_ == 4) accelerate_paused_ = false;
  if (consecutive_accelerates_ == 3) accelerate_paused_ = true;
  if (result == AudioJbOperation::Accelerate && accelerate_paused_) {
    result = AudioJbOperation::Normal;
  }
  if (result == AudioJbOperation::Accelerate) {
    ++consecutive_accelerates_;
    consecutive_non_accelerates_ = 0;
  } else {
    ++consecutive_non_accelerates_;
    consecutive_accelerates_ = 0;
  }
  return result;
}

AudioJbOperation DecisionLogicNormal::DecideForFuturePacket(
    const SyncBuffer& sync_buffer, const Expand& expand, size_t decoder_frame_length,
    AudioJbMode prev_mode, uint32_t target_timestamp, uint32_t available_timestamp, bool play_dtmf,
    size_t generated_noise_samples) {
  if (prev_mode == ModeExpand) {
    // Keep concealing while the gap is short and the buffer is not above its target.
    const uint32_t timestamp_leap = available_timestamp - target_timestamp;
    // With blocks of 480 samples and 3 expands played, a leap of 1920 exceeds the 1440 already
    // covered and concealment goes on; a leap of 960 does not and leads to Merge below. A leap of
    // 48000 or more, or a run of ten expands, also ends it.
    if (timestamp_leap < output_size_samples_ * 100 && num_consecutive_expands_ <= 9 &&
        timestamp_leap > output_size_samples_ * static_cast<size_t>(num_consecutive_expands_) &&
        buffer_level_filter_->FilteredLevel() <= delay_manager_->TargetLevel()) {
      return play_dtmf ? AudioJbOperation::Dtmf : AudioJbOperation::Expand;
    }
  }

  const size_t cur_size_samples =
      CurrentSize(sync_buffer, expand, packet_buffer_.NumPacketsInBuffer() * decoder_frame_length);

  // With the packet still ahead, concealment that has run is merged into it, and other modes begin
  // to fill the gap.
  if (prev_mode != ModeComfortNoise && prev_mode != ModeCodecInternalComfortNoise) {
    if (prev_mode == ModeExpand) return AudioJbOperation::Merge;
    return play_dtmf ? AudioJbOperation::Dtmf : AudioJbOperation::Expand;
  }

  // Comfort noise is playing: hold it off until enough audio is buffered.
  const int target_level_packets = delay_manager_->TargetLevel() >> 8;
  const int not_cng_times = QivGlobalConfig::qos_config.dtx_delay_opt_not_cng_times.load();
  const int begin_target_level =
      QivGlobalConfig::qos_config.dtx_delay_opt_begin_target_level.load();
  int times = 4;
  if (not_cng_times > 0 && target_level_packets >= begin_target_level) times = not_cng_times;
  ZAMO_LOG(kLogVerbose) << "final times:" << times << " tl:" << target_level_packets
                        << " dtx_delay_opt_begin_target_level:" << begin_target_level
                        << " dtx_delay_opt_not_cng_times:" << not_cng_times;

  if (static_cast<uint32_t>(target_timestamp + generated_noise_samples) >= available_timestamp) {
    return AudioJbOperation::Normal;
  }
  const size_t optimal_level_samples =
      static_cast<size_t>((static_cast<int64_t>(delay_manager_->TargetLevel()) *
                           static_cast<int64_t>(packet_length_samples_)) >>
                          8);
  // With an optimal level of 640 and the usual factor of 4, more than 2560 buffered samples end
  // the noise early.
  if (cur_size_samples > static_cast<size_t>(times) * optimal_level_samples) {
    return AudioJbOperation::Normal;
  }
  return prev_mode == ModeComfortNoise ? AudioJbOperation::ComfortNoiseNoPacket
                                       : AudioJbOperation::CodecInternalComfortNoise;
}

// Buffer level, previous mode and tones play no part here. A packet is used once the output,
// counted with the noise generated, has reached its timestamp, and a late speech packet is played
// too.
AudioJbOperation DecisionLogicFax::DecideWithPacketState(
    const SyncBuffer& sync_buffer, const Expand& /*expand*/, size_t /*decoder_frame_length*/,
    const Packet* next_packet, AudioJbMode /*prev_mode*/, bool /*play_dtmf*/,
    bool* /*reset_decoder*/, size_t generated_noise_samples) {
  const uint32_t target_timestamp = sync_buffer.end_timestamp();
  // Running noise outranks the playout mode; otherwise the mode picks between the two replacements
  // the caller offers.
  auto fill = [this](AudioJbOperation off, AudioJbOperation fax) {
    if (cng_state_ == CngState::PacketCngOn) return AudioJbOperation::ComfortNoiseNoPacket;
    if (cng_state_ == CngState::CodecInternalCngOn) {
      return AudioJbOperation::CodecInternalComfortNoise;
    }
    if (playout_mode_ == AudioJbPlayoutMode::Off) return off;
    if (playout_mode_ == AudioJbPlayoutMode::Fax) return fax;
    return AudioJbOperation::Undefined;
  };
  if (!next_packet) {
    return fill(AudioJbOperation::AlternativePlc, AudioJbOperation::AudioRepetition);
  }
  const uint32_t available_timestamp = next_packet->timestamp;
  const bool reached = static_cast<int32_t>(static_cast<uint32_t>(
                           target_timestamp + generated_noise_samples - available_timestamp)) >= 0;
  if (decoder_database_->IsComfortNoise(next_packet->payload_type)) {
    return reached ? AudioJbOperation::ComfortNoise : AudioJbOperation::ComfortNoiseNoPacket;
  }
  if (available_timestamp == target_timestamp || reached) return AudioJbOperation::Normal;
  // The IncreaseTimestamp variants are for a gap before a waiting packet; the plain ones above are
  // for no packet at all.
  return fill(AudioJbOperation::AlternativePlcIncreaseTimestamp,
              AudioJbOperation::AudioRepetitionIncreaseTimestamp);
}

}  // namespace rtcore_qos
