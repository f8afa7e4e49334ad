// Callback interfaces of the receive side of video coding: statistics reported by the frame
// buffer and the video receiver, key-frame and packet requests made by the video receiver, and
// the encoded-image callback that sees each frame before it is decoded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_CODING_DEFINES_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_CODING_DEFINES_H_

#include <cstdint>

namespace rtcore_qos {

class EncodedImage;
class RTPFragmentationHeader;
struct CodecSpecificInfo;

class EncodedImageCallback {
 public:
  struct Result {
    enum Error { OK = 0, ERROR_SEND_FAILED = 1 };
    explicit Result(Error error, uint32_t frame_id = 0) : error(error), frame_id(frame_id) {}
    Error error;
    uint32_t frame_id;
  };

  virtual ~EncodedImageCallback() = default;
  // `codec_specific_info` and `fragmentation` may be null.
  virtual Result OnEncodedImage(const EncodedImage& encoded_image,
                                const CodecSpecificInfo* codec_specific_info,
                                const RTPFragmentationHeader* fragmentation) = 0;
  virtual void OnDroppedFrame() {}
};

// Requests toward the sender of a received stream. Results are negative on failure.
class VCMFrameTypeCallback {
 public:
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t SendRpsi(uint64_t rpsi) = 0;
  virtual int32_t SendVbcm(uint64_t vbcm) = 0;

 protected:
  virtual ~VCMFrameTypeCallback() = default;
};

class VCMPacketRequestCallback {
 public:
  virtual int32_t ResendPackets(const uint16_t* sequence_numbers, uint16_t length) = 0;

 protected:
  virtual ~VCMPacketRequestCallback() = default;
};

class VCMReceiveStatisticsCallback {
 public:
  virtual void OnStatsTick(uint32_t bitrate_bps, uint32_t frame_rate) = 0;
  virtual void OnFrameCompleted(bool is_key_frame, uint64_t size_bytes,
                                int64_t received_time_ms) = 0;
  virtual void OnDiscardedPackets(int discarded_packets) = 0;
  virtual void OnFrameCounts(int key_frames, int delta_frames) = 0;
  virtual void OnFrameBufferCounts(int frames_output, int frames_inserted) = 0;
  virtual void OnTimings(int decode_ms, int max_decode_ms, int current_delay_ms,
                         int target_delay_ms, int jitter_buffer_ms, int min_playout_delay_ms,
                         int render_delay_ms) = 0;

 protected:
  virtual ~VCMReceiveStatisticsCallback() = default;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_VIDEO_CODING_DEFINES_H_
