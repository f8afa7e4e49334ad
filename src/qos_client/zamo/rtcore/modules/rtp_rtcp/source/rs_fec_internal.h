// Helpers shared by the send and receive halves of the Reed-Solomon FEC coder.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_INTERNAL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {
namespace rs_internal {

// The temporal layer of the packet's picture-id-for-FEC value; -1 when it has none.
int LayerOf(const RTPHeader& header);
// Counts the packet in its layer's slot; packets without a layer have no slot.
void Count(int32_t (&counters)[4], const RTPHeader& header);
bool MaskBit(const uint8_t* mask, int mask_length, int pos);
int PopCount(const uint8_t* mask, int mask_length);
// Column of the media packet at offset `d`: the set bits before it; -1 when not covered.
int MediaPacketIndex(const uint8_t* mask, int mask_length, int d);
// Writes the extension block with one picture-id-for-FEC element; returns its size (12 or 16).
size_t WriteExtensionBlock(uint8_t id, const PictureIdForFecInfo& info, int fec_mode, uint8_t* out);

}  // namespace rs_internal
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_FEC_INTERNAL_H_
