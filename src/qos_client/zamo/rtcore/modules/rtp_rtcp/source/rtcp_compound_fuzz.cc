// Walks an arbitrary datagram as a compound RTCP packet and hands each packet to the class of
// its type and format, writing back every one that parsed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/bye.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/extended_reports.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/fir.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/nack.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/pli.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receiver_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remb.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rpsi.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sdes.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/sender_report.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/tmmb_item.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/transport_feedback.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/vbcm.h"

namespace {

using namespace rtcore_qos::rtcp;

// Accepts flushed bytes and drops them. FlushBuffer fails on a null callback, so Create gets a
// real one.
class Sink : public RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t*, size_t) override {}
};

// Instantiated once per packet class. T needs a Parse taking a CommonHeader, plus the BlockLength
// and Create of RtcpPacket.
template <typename T>
void ParseAndWrite(const CommonHeader& header) {
  T packet;
  // A refused payload is an ordinary outcome for arbitrary input, so there is simply nothing to
  // write back.
  if (!packet.Parse(header)) return;
  // The declared length fits from index 0 without a flush, and the four spare bytes keep an index
  // that ends one word too far inside the buffer.
  std::vector<uint8_t> buffer(packet.BlockLength() + 4);
  Sink sink;
  size_t index = 0;
  if (packet.Create(buffer.data(), &index, buffer.size(), &sink)) {
    // BlockLength promises the exact bytes Create writes, and this check is fatal when they
    // differ. A Nack with one item, for instance, must leave the index at 4 + 8 + 4 = 16.
    RTC_CHECK_EQ(index, packet.BlockLength());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounds the work spent on one input.
  if (size > 8000) return 0;
  const uint8_t* next = data;
  const uint8_t* const end = data + size;
  CommonHeader header;
  // Parse succeeds only when the header and its whole declared payload lie inside the remaining
  // bytes, so next never passes end and moves at least 4 bytes per round. The first malformed
  // header ends the walk.
  while (next < end && header.Parse(next, static_cast<size_t>(end - next))) {
    switch (header.type()) {
      case SenderReport::kPacketType:
        ParseAndWrite<SenderReport>(header);
        break;
      case ReceiverReport::kPacketType:
        ParseAndWrite<ReceiverReport>(header);
        break;
      case Sdes::kPacketType:
        ParseAndWrite<Sdes>(header);
        break;
      case Bye::kPacketType:
        ParseAndWrite<Bye>(header);
        break;
      case ExtendedReports::kPacketType:
        ParseAndWrite<ExtendedReports>(header);
        break;
      case Rtpfb::kPacketType:
        // Feedback classes share a packet type, so the format field picks the class. An unlisted
        // format matches no case and the packet is skipped.
        switch (header.fmt()) {
          case Nack::kFeedbackMessageType:
            ParseAndWrite<Nack>(header);
            break;
          case Tmmbr::kFeedbackMessageType:
            ParseAndWrite<Tmmbr>(header);
            break;
          case Tmmbn::kFeedbackMessageType:
            ParseAndWrite<Tmmbn>(header);
            break;
          case RapidResyncRequest::kFeedbackMessageType:
            ParseAndWrite<RapidResyncRequest>(header);
            break;
          case TransportFeedback::kFeedbackMessageType:
            ParseAndWrite<TransportFeedback>(header);
            break;
        }
        break;
      case Psfb::kPacketType:
        switch (header.fmt()) {
          case Pli::kFeedbackMessageType:
            ParseAndWrite<Pli>(header);
            break;
          case Rpsi::kFeedbackMessageType:
            ParseAndWrite<Rpsi>(header);
            break;
          case Fir::kFeedbackMessageType:
            ParseAndWrite<Fir>(header);
            break;
          case Vbcm::kFeedbackMessageType:
            ParseAndWrite<Vbcm>(header);
            break;
          case Remb::kFeedbackMessageType:
            ParseAndWrite<Remb>(header);
            break;
          case Snfs::kFeedbackMessageType:
            ParseAndWrite<Snfs>(header);
            break;
        }
        break;
    }
    // The step depends on the header alone, so a packet whose class refused it is still stepped
    // over whole, padding included.
    next = header.NextPacket();
  }
  return 0;
}
