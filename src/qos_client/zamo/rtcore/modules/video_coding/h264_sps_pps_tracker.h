// Turns the depacketized payload of an H.264 or HEVC packet into Annex B (start codes in front
// of NAL units, aggregation packets split) before it enters the packet buffer, remembers the
// parameter sets seen in band or given out of band, puts out-of-band ones in front of IDR
// pictures, and asks for a key frame when an IDR picture refers to parameter sets never seen.
// One per received stream; not thread-safe (the packet path only).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rtcore_qos {

class VCMReceivedPacket;

namespace video_coding {

class SpsPpsTracker {
 public:
  enum PacketAction { kInsert = 0, kDrop = 1, kRequestKeyframe = 2 };

  // On kInsert the packet carries its new Annex B payload.
  PacketAction FixBitstream(VCMReceivedPacket* packet);
  // Out-of-band parameter sets, each with its NAL header byte; bad ones are not stored.
  void InsertSpsPps(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps);

 private:
  struct PpsInfo {
    int sps_id = -1;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> data;
  };
  struct SpsInfo {
    size_t size = 0;
    int width = -1;
    int height = -1;
    std::unique_ptr<uint8_t[]> data;
  };

  std::map<uint32_t, PpsInfo> pps_data_;
  std::map<uint32_t, SpsInfo> sps_data_;
};

}  // namespace video_coding
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_CODING_H264_SPS_PPS_TRACKER_H_
