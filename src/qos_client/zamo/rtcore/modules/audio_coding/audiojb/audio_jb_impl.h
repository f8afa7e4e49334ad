// The only implementation of AudioJb. It owns every component of the jitter buffer; those that
// depend on the sample rate and channel count are rebuilt at every change of either. All state is
// guarded by one recursive lock; see audio_jb.h for the threads that call in.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_IMPL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_IMPL_H_

#include <memory>
#include <optional>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/tick_timer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

namespace rtcore {
class Clock;
}  // namespace rtcore

namespace rtcore_qos {

// Forward declarations are enough here because the header only points to these classes.
// RandomVector and StatisticsCalculator are held by value and so need their full headers.
class Accelerate;
class AccelerateFactory;
class AudioMultiVector;
class AudioPacketTracking;
class BackgroundNoise;
class BufferLevelFilter;
class ComfortNoise;
class DecisionLogic;
class DecoderDatabase;
class DelayManager;
class DelayPeakDetector;
class DtmfToneGenerator;
class Expand;
class ExpandFactory;
class Merge;
class NackTracker;
class Normal;
class PacketBuffer;
class PostDecodeVad;
class PreemptiveExpand;
class PreemptiveExpandFactory;
class RedPayloadSplitter;
class SyncBuffer;
class TimestampScaler;

// Result codes of the internal insertion and output steps; the public calls report 0 or -1.
enum AudioJbErrorCode {
  kOk = 0,
  kOtherFailure = 1,
  kUnknownPayloadType = 2,
  kNoDecoder = 3,
  kEmptyPayload = 4,
  kAccelerateFailed = 5,
  kPreemptiveExpandFailed = 6,
  kComfortNoiseFailed = 7,
  kDecoderFailedWithCode = 8,
  // The decoder failed but gave no code of its own, as with a 639-byte payload of 16-bit PCM.
  // GetAudio then returns -1 and the next block is concealment.
  kDecoderFailed = 9,
  kUndefinedOperation = 10,
  kDtmfParseFailed = 11,
  kDtmfInsertFailed = 12,
  kSampleUnderrun = 13,
  kDecodedTooMuch = 14,
  kRedSplitFailed = 15,
  kPacketExtractionFailed = 16,
};

enum class AudioJbOutputType { kNormal = 0, kPLC = 1, kCNG = 2, kPLCCNG = 3, kVadPassive = 4 };

// RTCP receive statistics of the current stream (RFC 3550 loss and interarrival jitter).
class RtcpReceiveStats {
 public:
  // Restarts the counts at the given number. After a change of SSRC to a packet numbered 500, the
  // extended highest number is 500 and the cumulative loss is 0.
  void Init(uint16_t start_sequence_number);
  void Update(const RTPHeader& header, uint32_t receive_timestamp);
  // Loss is packets expected minus packets received. Packets 0 to 9 followed by 20 give 21
  // expected, 11 received and 10 lost, so fraction_lost is 10 * 256 / 21 = 121. A read that resets
  // starts a new interval, so a second one straight after it reports a fraction of 0.
  void GetStatistics(bool no_reset, RtcpStatistics* stats);

 private:
  // Upper half of the extended sequence number. After one wrap, a max_seq_no_ of 5 stands for
  // 65536 + 5 = 65541.
  uint16_t cycles_ = 0;
  uint16_t max_seq_no_ = 0;
  uint16_t base_seq_no_ = 0;
  uint32_t received_packets_ = 0;
  // This and expected_prior_ hold the totals at the last resetting read. Subtracting them from the
  // current totals gives the loss of the interval alone.
  uint32_t received_packets_prior_ = 0;
  uint32_t expected_prior_ = 0;
  // A value of 16 is one RTP timestamp unit. The four fraction bits keep small changes from
  // vanishing in the 1/16 smoothing step.
  int64_t jitter_ = 0;  // Q4
  // Receive timestamp minus RTP timestamp of the previous packet. Only the difference between two
  // transits enters the jitter, so the unknown offset between the two clocks cancels out.
  int32_t transit_ = 0;
};

class AudioJbImpl : public AudioJb {
 public:
  struct Dependencies {
    Dependencies(const AudioJb::Config& config,
                 const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);
    // Defined out of line because destroying the unique_ptr members needs the complete types,
    // which this header only forward-declares.
    ~Dependencies();

    std::unique_ptr<TickTimer> tick_timer;
    std::unique_ptr<BufferLevelFilter> buffer_level_filter;
    std::unique_ptr<DecoderDatabase> decoder_database;
    std::unique_ptr<DelayPeakDetector> delay_peak_detector;
    std::unique_ptr<DelayManager> delay_manager;
    std::unique_ptr<DtmfBuffer> dtmf_buffer;
    std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator;
    std::unique_ptr<PacketBuffer> packet_buffer;
    std::unique_ptr<RedPayloadSplitter> red_payload_splitter;
    std::unique_ptr<TimestampScaler> timestamp_scaler;
    std::unique_ptr<AccelerateFactory> accelerate_factory;
    std::unique_ptr<ExpandFactory> expand_factory;
    std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory;
  };

  // Takes the bundle as an rvalue since its unique_ptrs cannot be copied. Ownership passes to the
  // const members below, so the caller must not use the components through deps afterwards.
  AudioJbImpl(const AudioJb::Config& config, Dependencies&& deps);
  ~AudioJbImpl() override;
  AudioJbImpl(const AudioJbImpl&) = delete;
  AudioJbImpl& operator=(const AudioJbImpl&) = delete;

  // An empty payload or an unregistered payload type returns -1 and leaves the packets already
  // buffered in place. A packet with a new SSRC flushes the buffer before it is stored.
  int InsertPacket(const RTPHeader& rtp_header, const uint8_t* payload, size_t length,
                   uint32_t receive_timestamp) override;
  void NoteEmptyPacket(const RTPHeader& rtp_header) override;
  // Produces 10 ms per call, for example 160 samples per channel at 16000 Hz. A null frame returns
  // -1. If the block exceeds the frame's 3840 samples, the call also returns -1 with a muted,
  // shortened frame: 9 channels at 48000 Hz need 4320, so only 3840 / 9 = 426 per channel are set.
  int GetAudio(AudioFrame* audio_frame, bool* muted) override;
  void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) override;
  int RegisterPayloadType(int codec_type, const std::string& codec_name,
                          uint8_t rtp_payload_type) override;
  int RegisterExternalDecoder(AudioDecoder* decoder, int codec_type, const std::string& codec_name,
                              uint8_t rtp_payload_type) override;
  bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) override;
  // A payload type that was never registered counts as removed and returns 0.
  int RemovePayloadType(uint8_t rtp_payload_type) override;
  void RemoveAllPayloadTypes() override;
  bool SetMinimumDelay(int delay_ms) override;
  bool SetDelayHint(int delay_ms) override;
  bool SetMaximumDelay(int delay_ms) override;
  int RequiredDelayMs() const override;
  int ReservedOperation1() override { return -2; }
  int TargetDelayMs() const override;
  int CurrentDelayMs() const override;
  int FilteredCurrentDelayMs() const override;
  void SetPlayoutMode(AudioJbPlayoutMode mode) override;
  AudioJbPlayoutMode GetPlayoutMode() const override;
  int GetNetworkStatistics(NetworkStatistics* stats) override;
  void ReadRtcpStatistics(RtcpStatistics* stats) override;
  void PeekRtcpStatistics(RtcpStatistics* stats) override;
  void EnableVad() override;
  void DisableVad() override;
  // Empty before the first packet and while the codec produces its own comfort noise. Otherwise it
  // marks the end of the last block: at 16000 Hz, the frame's timestamp plus 160.
  std::optional<uint32_t> GetPlayoutTimestamp() const override;
  int LastOutputSampleRateHz() const override;
  std::optional<CodecInst> GetDecoderCodecInst(int payload_type) const override;
  std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const override;
  int ReservedOperation2() override { return -2; }
  int ReservedOperation3() override { return -2; }
  void FlushBuffers() override;
  void GetPacketBufferCounts(int* current_num_packets, int* max_num_packets) const override;
  void EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const override;
  std::vector<uint32_t> GetLastDecodedTimestamps() const override;
  int SyncBufferSizeMs() const override;
  // Moves the newest pair forward only, comparing timestamps modulo 2^32. The first pair is always
  // taken and an equal timestamp is ignored. At exactly half the range apart the numerically
  // larger one wins, so 1000 + 2^31 replaces 1000 but not the reverse.
  void SetNewSeqNumAndTimestamp(uint16_t sequence_number, uint32_t timestamp) override;
  int TakeMaxArrivalGapMs() override;

  // The sample rate the buffer runs at (test support).
  int fs_hz() const;

 protected:
  virtual void CreateExpandAndMerge(int fs_hz, size_t channels);
  virtual void CreateDecisionLogic();

 private:
  // Returns an AudioJbErrorCode, which InsertPacket reduces to 0 or -1.
  int InsertPacketInternal(const RTPHeader& rtp_header, const uint8_t* payload, size_t length,
                           uint32_t receive_timestamp);
  bool ShouldSkipDelayUpdate(const RTPHeader& rtp_header, uint32_t main_timestamp,
                             uint16_t main_sequence_number) const;
  void LogInsertion(const RTPHeader& rtp_header, uint16_t main_sequence_number,
                    bool should_skip) const;
  int GetAudioInternal(AudioFrame* audio_frame, bool* muted);
  // Chooses the operation for this block and hands over the packets it needs. DecodePackets then
  // consumes that list, and the matching Do method turns the samples into output.
  int PrepareOperation(AudioJbOperation* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                       bool* play_dtmf);
  int ExtractPackets(size_t required_samples, PacketList* packet_list);
  AudioJbOutputType LastOutputType() const;
  // The operation is passed by pointer because decoding can overturn the choice. When a merge was
  // planned but the packet decodes to no samples, concealment has to continue instead.
  int DecodePackets(PacketList* packet_list, AudioJbOperation* operation, int* decoded_length,
                    AudioDecoder::SpeechType* speech_type);
  // Takes no packet list because the decoder itself supplies the noise, so one packet can be
  // followed by many blocks of it.
  int DecodeCodecComfortNoise(AudioDecoder* decoder, int* decoded_length,
                              AudioDecoder::SpeechType* speech_type);
  int DecodeList(PacketList* packet_list, AudioDecoder* decoder, int* decoded_length,
                 AudioDecoder::SpeechType* speech_type);
  void DoNormal(const int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
                bool play_dtmf);
  void DoMerge(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
               bool play_dtmf);
  int DoExpand(bool play_dtmf);
  int DoAccelerate(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
                   bool play_dtmf, bool fast_accelerate);
  int DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf);
  int DoComfortNoise(PacketList* packet_list, bool play_dtmf);
  int DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf);
  int OverdubDtmf(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output);
  void DoAlternativePlc(bool increase_timestamp);
  // Moves the decoded samples up and fills the freed front with the sync buffer's tail, so that
  // a time stretch sees 30 ms; returns the samples per channel borrowed.
  size_t BorrowFromSyncBuffer(int16_t* decoded, size_t* decoded_length, size_t required);
  void WatchComfortNoiseEnergy(const AudioFrame& frame, int decoded_length, size_t algorithm_len);
  void SetSampleRateAndChannels(int fs_hz, size_t channels);
  size_t BufferedSamples() const;

  // Mutable so that const getters can lock it too.
  mutable rtc::CriticalSection crit_sect_;
  // Declared ahead of the other components, so it is destroyed after them and stays valid for any
  // that keep a pointer to it.
  const std::unique_ptr<TickTimer> tick_timer_;
  const std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  const std::unique_ptr<DecoderDatabase> decoder_database_;
  const std::unique_ptr<DelayPeakDetector> delay_peak_detector_;
  const std::unique_ptr<DelayManager> delay_manager_;
  const std::unique_ptr<DtmfBuffer> dtmf_buffer_;
  const std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_;
  const std::unique_ptr<PacketBuffer> packet_buffer_;
  const std::unique_ptr<RedPayloadSplitter> red_payload_splitter_;
  const std::unique_ptr<TimestampScaler> timestamp_scaler_;
  // Not part of Dependencies, so the constructor has to create it.
  const std::unique_ptr<PostDecodeVad> vad_;
  const std::unique_ptr<ExpandFactory> expand_factory_;
  const std::unique_ptr<AccelerateFactory> accelerate_factory_;
  const std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory_;

  // The components from here to comfort_noise_ are not const because a format change replaces
  // them. A raw pointer to one must not be kept across SetSampleRateAndChannels.
  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  std::unique_ptr<ComfortNoise> comfort_noise_;
  RandomVector random_vector_;
  StatisticsCalculator stats_;
  RtcpReceiveStats rtcp_;

  int fs_hz_ = 8000;
  // Sample rate divided by 8000. At 48000 Hz it is 6, and a 10 ms block has 6 * 80 = 480 samples
  // per channel.
  int fs_mult_ = 1;
  int last_output_sample_rate_hz_ = 8000;
  size_t output_size_samples_ = 80;
  size_t decoder_frame_length_ = 240;
  AudioJbMode last_mode_ = ModeNormal;
  AudioJbOperation last_operation_ = AudioJbOperation::Normal;
  std::vector<int16_t> mute_factor_array_;
  std::vector<int16_t> decoded_buffer_;
  uint32_t playout_timestamp_ = 0;
  uint32_t timestamp_ = 0;
  bool new_codec_ = false;
  bool reset_decoder_ = false;
  // Optional because 0 is a valid RTP payload type and cannot mean "none yet".
  std::optional<uint8_t> current_rtp_payload_type_;
  std::optional<uint8_t> current_cng_rtp_payload_type_;
  uint32_t ssrc_ = 0;
  // A separate flag is needed because 0 is also a legal SSRC, so ssrc_ alone cannot show that no
  // packet has arrived.
  bool first_packet_ = true;
  const int background_noise_mode_;
  AudioJbPlayoutMode playout_mode_;
  // Permission only: the stream must also have left stream mode recently and hold more than 600
  // ms. With 20 ms packets, 35 buffered (700 ms) accelerate fast, while 24 (480 ms) accelerate
  // normally.
  const bool enable_fast_accelerate_;
  const bool enable_muted_state_;
  std::unique_ptr<NackTracker> nack_;
  bool nack_enabled_ = false;
  AudioFrame::VadActivity last_vad_activity_;
  std::unique_ptr<TickTimer::Stopwatch> generated_noise_stopwatch_;
  // Covers the latest GetAudio call only, so a caller that wants every timestamp must read it
  // after each pull.
  std::vector<uint32_t> last_decoded_timestamps_;
  int64_t last_get_audio_ms_ = 0;
  // Remembers the configured packet limit while nobody pulls. After more than 2000 ms without
  // GetAudio, a limit of 200 drops to 50 at the next insertion; it is back at 200 once pulling and
  // inserting resume.
  int saved_packet_limit_ = 0;
  int voice_activity_ = 0;
  std::shared_ptr<AudioPacketTracking> packet_tracking_;
  // Not owned; it must outlive this object.
  rtcore::Clock* const clock_;
  std::vector<int16_t> cng_scratch_;
  uint32_t cng_blocks_ = 0;
  uint32_t cng_abnormal_ = 0;
  uint32_t cng_max_decode_energy_ = 0;
  uint32_t cng_max_algorithm_energy_ = 0;
  uint32_t cng_max_play_energy_ = 0;
  // Fade state has to last across blocks. With zeroing of codec comfort noise switched on, the
  // gain falls by 1024/16384 per sample, so a level of 1000 starts at 938 and reaches 0 at the
  // 16th sample. Later blocks must stay silent and not start the ramp again.
  bool cng_fade_ = true;
  bool dtx_fade_ = true;
  uint16_t newest_sequence_number_ = 0;
  uint32_t newest_timestamp_ = 0;
  // Tells an unset pair from a real one, since sequence number 0 with timestamp 0 is legitimate.
  bool newest_valid_ = false;
  // Not owned and read live: the owner may change stream_mode while the buffer runs, and the
  // change takes effect without recreating it. The settings must outlive this object.
  const AudioJbStreamSettings* const stream_settings_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_IMPL_H_
