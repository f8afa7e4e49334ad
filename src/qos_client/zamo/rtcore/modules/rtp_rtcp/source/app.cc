/*
 * Converts an RTCP application-defined packet between its fields and its wire form: the common
 * header, then SSRC and name as big-endian words, then the data.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/app.h"

#include <cstring>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace rtcp {

// The header has five bits for the sub type. Where the check is compiled out, the mask still keeps
// a larger value within them: 33 is stored as 1.
void App::SetSubType(uint8_t sub_type) {
  RTC_DCHECK_LT(sub_type, 32);
  sub_type_ = sub_type & 0x1f;
}

void App::SetData(const uint8_t* data, size_t data_length) {
  RTC_DCHECK_EQ(data_length % 4, 0u);
  data_.SetData(data, data_length);
}

bool App::Parse(const CommonHeader& packet) {
  const size_t size = packet.payload_size_bytes();
  // At least 8 bytes make both word reads valid and keep size - 8 from wrapping around.
  if (packet.type() != kPacketType || size < 8 || size % 4 != 0) return false;
  sub_type_ = packet.fmt();
  ssrc_ = ReadBe32(packet.payload());
  name_ = ReadBe32(packet.payload() + 4);
  data_.SetData(packet.payload() + 8, size - 8);
  return true;
}

bool App::Create(uint8_t* packet, size_t* index, size_t max_length,
                 PacketReadyCallback* callback) const {
  if (!MakeRoom(packet, index, max_length, callback)) return false;
  WriteHeader(sub_type_, kPacketType, LengthField(), packet, index);
  WriteBe32(packet + *index, ssrc_);
  WriteBe32(packet + *index + 4, name_);
  // Without data the buffer's pointer may be null, which memcpy does not allow even for zero
  // bytes.
  if (data_.size() > 0) std::memcpy(packet + *index + 8, data_.data(), data_.size());
  *index += 8 + data_.size();
  return true;
}

}  // namespace rtcp
}  // namespace rtcore_qos
