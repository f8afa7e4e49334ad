// What the video NACK module asks of its stream: retransmission requests, key-frame requests
// and long-term-reference recovery. Implemented by the video receive stream.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_SENDER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_SENDER_H_

#include <cstdint>
#include <vector>

namespace rtcore_qos {

class NackSender {
 public:
  // Sequence numbers oldest first; never empty.
  virtual void SendNack(const std::vector<uint16_t>& sequence_numbers) = 0;

 protected:
  virtual ~NackSender() = default;
};

// The decoder's view of the stream, for a long-term-reference recovery request.
struct LtrRecoveryInfo {
  int32_t idr_number = 0;
  int32_t current_frame_number = 0;
  int32_t last_correct_frame_number = 0;
};

class KeyFrameRequestSender {
 public:
  virtual void RequestKeyFrame() = 0;
  virtual void GetLtrRecoveryInfo(LtrRecoveryInfo* info) = 0;
  virtual bool IsLtrEnabled() = 0;
  // `rpsi` is the reference-picture-selection word sent in RTCP.
  virtual void SendLtrRecoveryRequest(uint64_t rpsi) = 0;

 protected:
  virtual ~KeyFrameRequestSender() = default;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_NACK_SENDER_H_
