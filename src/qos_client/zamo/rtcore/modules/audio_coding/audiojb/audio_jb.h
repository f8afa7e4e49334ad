// The audio jitter buffer of the real-time receive path: one per received audio stream. The
// receive stream inserts every RTP audio packet from its packet-delivery thread and pulls exactly
// 10 ms of decoded, concealed or time-stretched PCM per GetAudio from its playout side. Every
// operation with state takes the buffer's lock for its whole body, so insertion and output never
// overlap; SetNewSeqNumAndTimestamp and TakeMaxArrivalGapMs take no lock. Public operations
// report 0 or -1 (or a bool); the reserved ones return -2.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audiojb_modes.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"

namespace rtcore_qos {

class AudioDecoder;
class AudioDecoderFactory;
class AudioFrame;
struct NetworkStatistics;
struct RTPHeader;
struct RtcpStatistics;

// The part of the audio receive stream's settings that the jitter buffer reads.
struct AudioJbStreamSettings {
  bool stream_mode = false;  // re-read on every GetAudio
};

class AudioJb {
 public:
  struct Config {
    std::string ToString() const;

    int sample_rate_hz = 16000;  // 8000, 16000, 32000 or 48000; anything else becomes 8000
    bool enable_post_decode_vad = true;
    size_t max_packets_in_buffer = 50;
    int max_delay_ms = 2000;
    int background_noise_mode = 2;
    AudioJbPlayoutMode playout_mode = AudioJbPlayoutMode::On;
    bool enable_fast_accelerate = false;
    bool enable_muted_state = true;
    int channel_count = 1;
    const AudioJbStreamSettings* stream_settings = nullptr;  // borrowed, may be null
  };

  // The caller owns the result.
  static AudioJb* Create(const Config& config,
                         const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);

  virtual ~AudioJb() = default;

  // 0, or -1 when the packet was refused.
  virtual int InsertPacket(const RTPHeader& rtp_header, const uint8_t* payload, size_t length,
                           uint32_t receive_timestamp) = 0;
  virtual void NoteEmptyPacket(const RTPHeader& rtp_header) = 0;
  // Writes exactly one 10 ms block; 0, or -1 when the block could not be produced whole.
  virtual int GetAudio(AudioFrame* audio_frame, bool* muted) = 0;
  virtual void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) = 0;
  virtual int RegisterPayloadType(int codec_type, const std::string& codec_name,
                                  uint8_t rtp_payload_type) = 0;
  virtual int RegisterExternalDecoder(AudioDecoder* decoder, int codec_type,
                                      const std::string& codec_name, uint8_t rtp_payload_type) = 0;
  virtual bool RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) = 0;
  virtual int RemovePayloadType(uint8_t rtp_payload_type) = 0;
  virtual void RemoveAllPayloadTypes() = 0;
  virtual bool SetMinimumDelay(int delay_ms) = 0;
  virtual bool SetDelayHint(int delay_ms) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual int RequiredDelayMs() const = 0;
  virtual int ReservedOperation1() = 0;  // -2
  virtual int TargetDelayMs() const = 0;
  virtual int CurrentDelayMs() const = 0;
  virtual int FilteredCurrentDelayMs() const = 0;
  virtual void SetPlayoutMode(AudioJbPlayoutMode mode) = 0;
  virtual AudioJbPlayoutMode GetPlayoutMode() const = 0;
  virtual int GetNetworkStatistics(NetworkStatistics* stats) = 0;
  virtual void ReadRtcpStatistics(RtcpStatistics* stats) = 0;
  virtual void PeekRtcpStatistics(RtcpStatistics* stats) = 0;
  virtual void EnableVad() = 0;
  virtual void DisableVad() = 0;
  virtual std::optional<uint32_t> GetPlayoutTimestamp() const = 0;
  virtual int LastOutputSampleRateHz() const = 0;
  virtual std::optional<CodecInst> GetDecoderCodecInst(int payload_type) const = 0;
  virtual std::optional<SdpAudioFormat> GetDecoderFormat(int payload_type) const = 0;
  virtual int ReservedOperation2() = 0;  // -2
  virtual int ReservedOperation3() = 0;  // -2
  virtual void FlushBuffers() = 0;
  virtual void GetPacketBufferCounts(int* current_num_packets, int* max_num_packets) const = 0;
  virtual void EnableNack(size_t max_nack_list_size) = 0;
  virtual void DisableNack() = 0;
  virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) const = 0;
  virtual std::vector<uint32_t> GetLastDecodedTimestamps() const = 0;
  virtual int SyncBufferSizeMs() const = 0;
  virtual void SetNewSeqNumAndTimestamp(uint16_t sequence_number, uint32_t timestamp) = 0;
  virtual int TakeMaxArrivalGapMs() = 0;

 protected:
  AudioJb() = default;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_JB_H_
