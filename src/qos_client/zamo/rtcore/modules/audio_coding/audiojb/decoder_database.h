// The payload types of a received audio stream and what each one is: a speech codec, comfort
// noise ("CN"), DTMF ("telephone-event") or redundancy ("red"). Makes decoders lazily through a
// factory (or holds decoders registered from outside, never deleting them), and remembers the
// active decoder and comfort-noise types. No locking: used under the jitter buffer's lock.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECODER_DATABASE_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECODER_DATABASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/common_types/sdp_audio_format.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/audio_decoder.h"

namespace rtcore_qos {

class ComfortNoiseDecoder;

// The format of a fixed codec type (0..30, see the table in the source); none for 27 and
// unknown types.
std::optional<SdpAudioFormat> CodecTypeToSdpAudioFormat(int codec_type);

class DecoderDatabase {
 public:
  enum DecoderSubtype { kNormal = 0, kComfortNoise = 1, kDtmf = 2, kRed = 3 };

  static constexpr int kOK = 0;
  static constexpr int kInvalidRtpPayloadType = -1;
  static constexpr int kCodecNotSupported = -2;
  static constexpr int kDecoderExists = -4;
  static constexpr int kDecoderNotFound = -5;
  static constexpr int kInvalidPointer = -6;

  class DecoderInfo {
   public:
    // A factory entry.
    DecoderInfo(const SdpAudioFormat& format, AudioDecoderFactory* factory,
                const std::string& codec_name);
    // An external entry.
    DecoderInfo(const SdpAudioFormat& format, AudioDecoder* external_decoder,
                const std::string& codec_name);
    DecoderInfo(DecoderInfo&&) = default;
    ~DecoderInfo();

    // Null for non-speech entries; made through the factory on first use.
    AudioDecoder* GetDecoder() const;
    void DropDecoder() { decoder_.reset(); }
    bool IsComfortNoise() const { return subtype_ == kComfortNoise; }
    bool IsDtmf() const { return subtype_ == kDtmf; }
    bool IsRed() const { return subtype_ == kRed; }
    // The clock rate for DTMF, the decoder's rate when there is one, else the comfort-noise
    // rate (0 when there is neither).
    int SampleRateHz() const;
    const SdpAudioFormat& GetFormat() const { return audio_format_; }
    const std::string& get_name() const { return name_; }

   private:
    std::string name_;
    SdpAudioFormat audio_format_;
    AudioDecoderFactory* factory_;
    mutable std::unique_ptr<AudioDecoder> decoder_;
    AudioDecoder* external_decoder_;
    std::optional<int> cng_sample_rate_hz_;
    DecoderSubtype subtype_;
  };

  explicit DecoderDatabase(const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory);
  virtual ~DecoderDatabase();
  DecoderDatabase(const DecoderDatabase&) = delete;
  DecoderDatabase& operator=(const DecoderDatabase&) = delete;

  virtual bool Empty() const;
  virtual int Size() const;
  virtual void Reset();
  // Returns the payload types removed or changed; unchanged entries keep their decoders.
  virtual std::vector<int> SetCodecs(const std::map<int, SdpAudioFormat>& codecs);
  virtual int RegisterPayload(int rtp_payload_type, int codec_type, const std::string& name);
  virtual int RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format);
  // The database never deletes `decoder`.
  virtual int InsertExternal(uint8_t rtp_payload_type, int codec_type,
                             const std::string& codec_name, AudioDecoder* decoder);
  virtual int Remove(uint8_t rtp_payload_type);
  virtual void RemoveAll();
  virtual const DecoderInfo* GetDecoderInfo(uint8_t rtp_payload_type) const;
  // `new_decoder` tells whether the active type changed. The type must not be comfort noise.
  virtual int SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder);
  virtual AudioDecoder* GetActiveDecoder() const;
  virtual int SetActiveCngDecoder(uint8_t rtp_payload_type);
  virtual ComfortNoiseDecoder* GetActiveCngDecoder() const;

  AudioDecoder* GetDecoder(uint8_t rtp_payload_type) const;
  bool IsComfortNoise(uint8_t rtp_payload_type) const;
  bool IsDtmf(uint8_t rtp_payload_type) const;
  bool IsRed(uint8_t rtp_payload_type) const;
  // kOK, or kDecoderNotFound (with a warning) at the first packet of an unknown type.
  int CheckPayloadTypes(const PacketList& packet_list) const;

 private:
  std::map<uint8_t, DecoderInfo> decoders_;
  int active_decoder_type_ = -1;
  int active_cng_decoder_type_ = -1;
  mutable std::unique_ptr<ComfortNoiseDecoder> active_cng_decoder_;
  rtc::scoped_refptr<AudioDecoderFactory> decoder_factory_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DECODER_DATABASE_H_
