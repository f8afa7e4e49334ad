/*
 * Rewrites packet payloads into start-code form and keeps two maps, SPS by id and PPS by id, where
 * each PPS entry names the SPS it refers to. FixBitstream first walks the NAL unit list of an
 * H.264 packet to record or look up parameter sets, then computes the output size, then copies.
 * InsertSpsPps fills the same maps with complete parameter set bytes, and those stored bytes are
 * what FixBitstream can later place before an IDR. It must therefore run before the IDR packet
 * that needs them.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sps_pps_tracker.h"

#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/common_video/h264/pps_parser.h"
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr char kSourcePath[] = "zamo/rtcore/modules/video_coding/h264_sps_pps_tracker";
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr size_t kLengthFieldSize = 2;

#define TRACKER_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourcePath, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

uint8_t* Append(uint8_t* out, const uint8_t* data, size_t size) {
  std::memcpy(out, data, size);
  return out + size;
}

}  // namespace

// Works in two passes that must agree: one adds up required_size, the other writes exactly that
// many bytes. On kDrop and kRequestKeyframe the payload and its size are left untouched, though
// the maps may already hold ids from this packet.
SpsPpsTracker::PacketAction SpsPpsTracker::FixBitstream(VCMReceivedPacket* packet) {
  const RtpVideoHeaderH264& h264 = packet->video_header.h264;
  // Points into the packet's current buffer, so dataPtr may only be replaced after the last copy.
  // A null buffer counts as zero bytes.
  const uint8_t* data = packet->dataPtr.get();
  const size_t data_size = data ? packet->sizeBytes : 0;
  const SpsInfo* prepend_sps = nullptr;
  const PpsInfo* prepend_pps = nullptr;

  if (packet->codec == kVcmCodecH264) {
    const size_t nalus = std::min(h264.nalus_length, kMaxNalusPerPacket);
    // List order matters: an SPS and PPS listed ahead of an IDR in the same packet are in the maps
    // by the time the IDR looks them up.
    for (size_t i = 0; i < nalus; ++i) {
      const NaluEntry& nalu = h264.nalus[i];
      switch (nalu.type) {
        case H264::kSps: {
          // In-band sets record only ids and dimensions. An entry seen only in band has null data,
          // so nothing is prepended for it.
          SpsInfo& sps = sps_data_[static_cast<uint32_t>(nalu.sps_id)];
          sps.width = packet->width;
          sps.height = packet->height;
          break;
        }
        case H264::kPps:
          pps_data_[static_cast<uint32_t>(nalu.pps_id)].sps_id = nalu.sps_id;
          break;
        case H264::kIdr: {
          // Leaves the switch, not the loop: IDR entries are checked only in a packet that begins
          // a frame.
          if (!h264.frame_begin) break;
          // Tested before the cast below, which would turn -1 into the key 4294967295.
          if (nalu.pps_id == -1) {
            TRACKER_LOG(kLogWarning) << "No PPS id in IDR nalu.";
            return kRequestKeyframe;
          }
          const auto pps = pps_data_.find(static_cast<uint32_t>(nalu.pps_id));
          if (pps == pps_data_.end()) {
            TRACKER_LOG(kLogWarning) << "No PPS with id << " << nalu.pps_id << " received";
            return kRequestKeyframe;
          }
          const auto sps = sps_data_.find(static_cast<uint32_t>(pps->second.sps_id));
          if (sps == sps_data_.end()) {
            TRACKER_LOG(kLogWarning) << "No SPS with id << " << pps->second.sps_id << " received";
            return kRequestKeyframe;
          }
          packet->width = sps->second.width;
          packet->height = sps->second.height;
          // The pointers stay valid through the copy because nothing is inserted into or erased
          // from the maps after this.
          if (sps->second.data && pps->second.data) {
            prepend_sps = &sps->second;
            prepend_pps = &pps->second;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  const bool aggregated = h264.packetization_type == kH264StapA;
  size_t required_size = 0;
  if (prepend_sps) {
    required_size += prepend_sps->size + prepend_pps->size + 2 * sizeof(kStartCode);
  }
  if (!aggregated) {
    if (packet->video_header.is_first_packet_in_frame) required_size += sizeof(kStartCode);
    required_size += data_size;
  } else {
    // Byte 0 is the aggregation header, so units start at 1, each with a two-byte big-endian
    // length. Lengths 2, 2 and 3 in a 14-byte payload move pos 1, 5, 9, 14 and give 7 + 3 * 4 = 19
    // bytes. No unit bytes are read here, so an overlong length only inflates the sum.
    for (size_t pos = 1; pos + kLengthFieldSize <= data_size;) {
      const size_t length = data[pos] << 8 | data[pos + 1];
      required_size += length + sizeof(kStartCode);
      pos += length + kLengthFieldSize;
    }
  }

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[required_size > 0 ? required_size : 1]);
  uint8_t* out = buffer.get();
  if (prepend_sps) {
    out = Append(out, kStartCode, sizeof(kStartCode));
    out = Append(out, prepend_sps->data.get(), prepend_sps->size);
    out = Append(out, kStartCode, sizeof(kStartCode));
    out = Append(out, prepend_pps->data.get(), prepend_pps->size);
  }
  if (!aggregated) {
    if (packet->video_header.is_first_packet_in_frame) {
      out = Append(out, kStartCode, sizeof(kStartCode));
    }
    if (data_size > 0) out = Append(out, data, data_size);
  } else {
    for (size_t pos = 1; pos < data_size;) {
      // A unit whose length field or bytes run past the payload: the packet is corrupt.
      if (pos + kLengthFieldSize > data_size) return kDrop;
      const size_t length = data[pos] << 8 | data[pos + 1];
      pos += kLengthFieldSize;
      // With payload 18 00 05 65, pos is 3 and 3 + 5 exceeds 4, so the packet is dropped before
      // anything is copied from it.
      if (pos + length > data_size) return kDrop;
      out = Append(out, kStartCode, sizeof(kStartCode));
      out = Append(out, data + pos, length);
      pos += length;
    }
  }
  // Corrupt aggregation packets have already returned, so a mismatch here means the sizing and
  // copying passes have drifted apart.
  RTC_CHECK_EQ(static_cast<size_t>(out - buffer.get()), required_size);
  packet->dataPtr = std::move(buffer);
  packet->sizeBytes = required_size;
  return kInsert;
}

// Stores both sets or neither: every check and both parses come before the first write to the
// maps.
void SpsPpsTracker::InsertSpsPps(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  if (sps.empty()) {
    TRACKER_LOG(kLogWarning) << "SPS size  " << sps.size() << " is smaller than " << 1;
    return;
  }
  // The low five bits of the header byte are the NAL unit type: 0x67 gives 7, an SPS, and 0x68
  // gives 8, a PPS.
  if ((sps[0] & 0x1f) != H264::kSps) {
    TRACKER_LOG(kLogWarning) << "SPS Nalu header missing";
    return;
  }
  if (pps.empty()) {
    TRACKER_LOG(kLogWarning) << "PPS size  " << pps.size() << " is smaller than " << 1;
    return;
  }
  if ((pps[0] & 0x1f) != H264::kPps) return;

  // The parsers start after the header byte, while the stored copies below keep it, since they are
  // written out as whole NAL units.
  const std::optional<SpsRecord> parsed_sps = SpsParser::ParseSps(sps.data() + 1, sps.size() - 1);
  const std::optional<rtcore::PpsFields> parsed_pps =
      PpsParser::ParsePps(pps.data() + 1, pps.size() - 1);
  if (!parsed_sps) TRACKER_LOG(kLogWarning) << "Failed to parse SPS.";
  if (!parsed_pps) TRACKER_LOG(kLogWarning) << "Failed to parse PPS.";
  if (!parsed_sps || !parsed_pps) return;

  // The key is the id parsed from the bytes, and an existing entry with that id is overwritten.
  SpsInfo& sps_info = sps_data_[parsed_sps->id];
  sps_info.size = sps.size();
  sps_info.width = static_cast<int>(parsed_sps->width);
  sps_info.height = static_cast<int>(parsed_sps->height);
  sps_info.data.reset(new uint8_t[sps.size()]);
  std::memcpy(sps_info.data.get(), sps.data(), sps.size());

  PpsInfo& pps_info = pps_data_[parsed_pps->id];
  pps_info.sps_id = static_cast<int>(parsed_pps->sps_id);
  pps_info.size = pps.size();
  pps_info.data.reset(new uint8_t[pps.size()]);
  std::memcpy(pps_info.data.get(), pps.data(), pps.size());

  TRACKER_LOG(kLogInfo) << "Inserted SPS id " << parsed_sps->id << " and PPS id " << parsed_pps->id
                        << " (referencing SPS " << parsed_pps->sps_id << ")";
}

}  // namespace video_coding
}  // namespace rtcore_qos
