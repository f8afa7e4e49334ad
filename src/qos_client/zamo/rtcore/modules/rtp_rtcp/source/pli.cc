/*
 * Reads and writes two feedback messages that carry nothing beyond the common feedback fields.
 * Parsing checks the payload size before it touches the payload; writing first makes room, then
 * puts down the header, then the fields.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/pli.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace rtcp {

bool Pli::Parse(const CommonHeader& packet) {
  // Only a lower bound: a longer payload is accepted and its extra bytes are ignored.
  if (packet.payload_size_bytes() < kCommonFeedbackLength) {
    ZAMO_LOG(kLogWarning) << "Packet is too small to be a valid PLI packet";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool Pli::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  // This call gets a pointer and not the index, so the index has to be moved past the 8 bytes by
  // hand.
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

bool RapidResyncRequest::Parse(const CommonHeader& packet) {
  if (packet.payload_size_bytes() != kCommonFeedbackLength) {
    ZAMO_LOG(kLogWarning) << "Packet payload size should be " << kCommonFeedbackLength
                          << " instead of " << packet.payload_size_bytes()
                          << " to be a valid Rapid Resynchronisation Request";
    return false;
  }
  ParseCommonFeedback(packet.payload());
  return true;
}

bool RapidResyncRequest::Create(uint8_t* packet, size_t* index, size_t max_length,
                                PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(kFeedbackMessageType, kPacketType, LengthField(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += kCommonFeedbackLength;
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
