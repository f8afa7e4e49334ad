// One assembled received video frame. The packet buffer builds it from a continuous run of its
// packets and copies their payloads into the frame's own buffer; the reference finder fills in
// the picture id and references; the frame buffer orders it. A frame has one owner at a time
// and keeps a reference on its packet buffer for its lifetime.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_OBJECT_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_video_header.h"

namespace rtcore_qos {

// The encoded image with what the receive side adds. No virtual operations.
class VCMEncodedFrame : protected EncodedImage {
 public:
  VCMEncodedFrame() = default;
  ~VCMEncodedFrame();

  const EncodedImage& GetEncodedImage() const { return *this; }
  // Moves the image out, payload included; the frame keeps no bytes.
  EncodedImage TakeEncodedImage() {
    EncodedImage image = std::move(static_cast<EncodedImage&>(*this));
    _length = 0;
    _size = 0;
    return image;
  }
  const uint8_t* Buffer() const { return _buffer.get(); }
  size_t Length() const { return _length; }
  size_t Size() const { return _size; }
  uint32_t TimeStamp() const { return _timeStamp; }
  int64_t NtpTimeMs() const { return ntp_time_ms_; }
  FrameType GetFrameType() const { return _frameType; }
  uint8_t PayloadType() const { return _payloadType; }
  int Codec() const { return _codec; }
  bool Complete() const { return _completeFrame; }
  int Rotation() const { return rotation_; }
  bool RotationSet() const { return _rotation_set; }
  uint8_t ContentType() const { return content_type_; }
  const PlayoutDelay& GetPlayoutDelay() const { return playout_delay_; }
  uint8_t TimingPresent() const { return timing_present_; }
  int64_t TimingMs(TimingPoint point) const { return timing_ms_[point]; }
  uint32_t EncodedWidth() const { return _encodedWidth; }
  uint32_t EncodedHeight() const { return _encodedHeight; }
  const CodecSpecificInfo* CodecSpecific() const { return &_codecSpecificInfo; }
  void SetRenderTime(int64_t render_time_ms) { _renderTimeMs = render_time_ms; }
  void SetPullTimeUs(int64_t pull_time_us) { pull_time_us_ = pull_time_us; }

  // Fills the codec-specific information from a video header; nothing happens without one.
  void FillCodecSpecificInfo(const RtpVideoHeaderRecord* header);

 protected:
  int64_t _renderTimeMs = -1;
  uint8_t _payloadType = 0;
  bool _missingFrame = false;  // not used on the receive side
  CodecSpecificInfo _codecSpecificInfo;
  uint64_t reserved1_ = 0;
  uint64_t reserved2_ = 0;
  int _codec = 9;
  bool _rotation_set = false;
};

namespace video_coding {

class PacketBuffer;

// The frame as the reference finder and the frame buffer see it.
class FrameObject : public VCMEncodedFrame {
 public:
  static constexpr size_t kMaxFrameReferences = 5;

  virtual ~FrameObject() = default;

  // Copies the frame's bitstream into `destination`, which holds `capacity` bytes.
  virtual bool CopyBitstream(uint8_t* destination, size_t capacity) const = 0;
  virtual uint32_t RtpTimestamp() const = 0;
  // When the packet buffer assembled the frame.
  virtual int64_t ReceivedTimeMs() const = 0;
  // -1 until set.
  virtual int64_t RenderTimeMs() const = 0;
  virtual bool IsRetransmitted() const = 0;
  // When the frame's first packet arrived; the received time unless known.
  virtual int64_t ArrivalTimeMs() const { return ReceivedTimeMs(); }

  uint16_t picture_id = 0;
  uint8_t spatial_layer = 0;
  uint32_t timestamp = 0;
  uint16_t temporal_layer = 0;
  size_t num_references = 0;  // 0: a key frame for the frame buffer
  uint16_t references[kMaxFrameReferences] = {};
  bool inter_layer_predicted = false;
  int64_t key_frame_index = -1;
  int64_t frame_index = -1;
};

class RtpFrameObject : public FrameObject {
 public:
  // Built by the packet buffer's frame search, under its lock, from stored packets
  // first_seq_num..last_seq_num holding `frame_size` payload bytes.
  RtpFrameObject(PacketBuffer* packet_buffer, uint16_t first_seq_num, uint16_t last_seq_num,
                 size_t frame_size, int times_nacked, int64_t received_time_ms);
  ~RtpFrameObject() override;

  RtpFrameObject(const RtpFrameObject&) = delete;
  RtpFrameObject& operator=(const RtpFrameObject&) = delete;

  bool CopyBitstream(uint8_t* destination, size_t capacity) const override;
  uint32_t RtpTimestamp() const override { return timestamp; }
  int64_t ReceivedTimeMs() const override { return received_time_ms_; }
  int64_t RenderTimeMs() const override { return _renderTimeMs; }
  bool IsRetransmitted() const override { return times_nacked_ > 0; }

  uint16_t first_seq_num() const { return first_seq_num_; }
  uint16_t last_seq_num() const { return last_seq_num_; }
  int times_nacked() const { return times_nacked_; }
  int frame_type() const { return frame_type_; }
  int codec_type() const { return codec_type_; }
  // False when the payload could not be copied at construction (packets gone or changed); such
  // a frame holds no valid bitstream.
  bool bitstream_copied() const { return bitstream_copied_; }

  // The codec-specific part of the first packet's video header, when that is still stored.
  std::optional<RtpVideoHeaderH264> GetCodecHeader() const;

  void SetArrivalTimeMs(int64_t arrival_time_ms) { arrival_time_ms_ = arrival_time_ms; }
  int64_t ArrivalTimeMs() const override { return arrival_time_ms_; }

 private:
  rtc::scoped_refptr<PacketBuffer> packet_buffer_;
  int frame_type_ = 0;
  int codec_type_ = 9;
  uint16_t first_seq_num_;
  uint16_t last_seq_num_;
  int64_t received_time_ms_;
  int times_nacked_;
  bool bitstream_copied_ = false;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_FRAME_OBJECT_H_
