/*
 * Strips the RED layer from incoming packets and drives the erasure coder. AddReceivedRedPacket
 * validates the block headers first, then rebuilds a plain RTP packet for media, or keeps just the
 * payload for parity, and queues the result. DecodeAndDeliver passes the queue to the coder,
 * collects what is new and runs the callback with the lock released. Only the front of the queue
 * is delivered as received media, so the two are meant to alternate, one decode after each added
 * packet. Counters, queue and recovered list share crit_sect_.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_receiver_impl.h"

#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"

namespace rtcore_qos {
namespace {

constexpr size_t kRedHeaderLength = 1;
// Four bytes for the first block, with its offset and length, and one for the last.
constexpr size_t kTwoBlockRedHeaderLength = 5;
constexpr size_t kMinRtpHeaderLength = 12;

using Fec = ForwardErrorCorrection;

std::unique_ptr<Fec::ReceivedPacket> NewPacket(uint32_t ssrc, uint16_t seq, bool is_fec) {
  auto packet = std::make_unique<Fec::ReceivedPacket>();
  packet->ssrc = ssrc;
  packet->seq_num = seq;
  packet->is_fec = is_fec;
  packet->pkt = new Fec::Packet();
  return packet;
}

// The RTP header with the inner payload type (marker kept), then `length` payload bytes.
void FillMedia(Fec::Packet* out, const uint8_t* packet, size_t header_length, uint8_t payload_type,
               const uint8_t* payload, size_t length) {
  memcpy(out->data, packet, header_length);
  // The marker belongs to the outer header and is kept while the RED type is replaced: a set
  // marker with inner type 96 gives 0xE0.
  out->data[1] = static_cast<uint8_t>((packet[1] & 0x80) | (payload_type & 0x7F));
  memcpy(out->data + header_length, payload, length);
  out->length = header_length + length;
}

}  // namespace

std::unique_ptr<UlpfecReceiver> UlpfecReceiver::Create(uint32_t ssrc,
                                                       RecoveredPacketReceiver* callback) {
  return std::make_unique<UlpfecReceiverImpl>(ssrc, callback);
}

UlpfecReceiverImpl::UlpfecReceiverImpl(uint32_t ssrc, RecoveredPacketReceiver* callback)
    : ssrc_(ssrc),
      recovered_packet_callback_(callback),
      fec_(ForwardErrorCorrection::CreateForUlpfec(ssrc)) {}

UlpfecReceiverImpl::~UlpfecReceiverImpl() {
  received_packets_.clear();
  fec_->Reset(&recovered_packets_);
}

FecPacketCounter UlpfecReceiverImpl::PacketCounter() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return packet_counter_;
}

int32_t UlpfecReceiverImpl::AddReceivedRedPacket(const RTPHeader& header,
                                                 const uint8_t* incoming_rtp_packet,
                                                 size_t packet_length,
                                                 uint8_t ulpfec_payload_type) {
  if (header.ssrc != ssrc_) {
    ZAMO_LOG(kLogWarning) << "Received RED packet with different SSRC than expected; dropping.";
    return -1;
  }
  if (packet_length > Fec::kMaxPacketLength) {
    ZAMO_LOG(kLogWarning)
        << "Received RED packet with length exceeds maximum IP packet size; dropping.";
    return -1;
  }
  rtc::ScopedCriticalSection lock(&crit_sect_);
  const size_t header_length = header.headerLength;
  // A header that claims more than the packet holds would make the payload length wrap.
  if (header_length < kMinRtpHeaderLength || header_length >= packet_length) {
    ZAMO_LOG(kLogWarning) << "Corrupt/truncated FEC packet.";
    return -1;
  }
  const size_t payload_length = packet_length - header_length;
  const uint8_t* red = incoming_rtp_packet + header_length;
  // At least one payload byte exists here, since the header is shorter than the packet. The top
  // bit says that another block follows; the low seven bits are the payload type.
  const uint8_t h = red[0];
  const bool is_fec = (h & 0x7F) == ulpfec_payload_type;
  const bool two_blocks = (h & 0x80) != 0;
  size_t block_length = 0;
  if (two_blocks) {
    // Five bytes must be present before red[4] is read, which also keeps the subtraction below
    // from wrapping.
    if (payload_length <= 4) {
      ZAMO_LOG(kLogWarning) << "Corrupt/truncated FEC packet.";
      return -1;
    }
    // The 14-bit timestamp offset fills red[1] and the upper six bits of red[2] and must be 0; the
    // lower two bits begin the 10-bit length.
    if (red[1] != 0 || red[2] > 3) {
      ZAMO_LOG(kLogWarning) << "Corrupt payload found.";
      return -1;
    }
    if (red[4] & 0x80) {
      ZAMO_LOG(kLogWarning) << "More than 2 blocks in packet not supported.";
      return -1;
    }
    // For example, red[2] = 1 and red[3] = 4 give 256 + 4 = 260 bytes.
    block_length = static_cast<size_t>(red[2] & 0x03) << 8 | red[3];
    if (block_length > payload_length - kTwoBlockRedHeaderLength) {
      ZAMO_LOG(kLogWarning) << "Block length longer than packet.";
      return -1;
    }
  }
  // Counted only after the checks have passed, so refused packets leave the counters alone.
  ++packet_counter_.num_packets;
  if (packet_counter_.first_packet_time_ms == -1) {
    packet_counter_.first_packet_time_ms = rtc::MonotonicMillis();
  }
  std::unique_ptr<Fec::ReceivedPacket> first;
  std::unique_ptr<Fec::ReceivedPacket> second;
  // One RED packet becomes two entries with the same sequence number: the first block as media,
  // the rest as parity, whatever type the second header names.
  if (two_blocks && block_length > 0) {
    first = NewPacket(header.ssrc, header.sequenceNumber, false);
    FillMedia(first->pkt.get(), incoming_rtp_packet, header_length, h,
              red + kTwoBlockRedHeaderLength, block_length);
    second = NewPacket(header.ssrc, header.sequenceNumber, true);
    second->pkt->length = payload_length - block_length - kTwoBlockRedHeaderLength;
    memcpy(second->pkt->data, red + kTwoBlockRedHeaderLength + block_length, second->pkt->length);
    ++packet_counter_.num_fec_packets;
  } else {
    const size_t red_length = two_blocks ? 4 : kRedHeaderLength;
    if (is_fec) {
      // Bytes 8 to 11 hold the SSRC and exist because the header is at least 12 bytes. Parity is
      // stored without the RTP header.
      first = NewPacket(ReadBe32(incoming_rtp_packet + 8), header.sequenceNumber, true);
      first->pkt->length = payload_length - red_length;
      memcpy(first->pkt->data, red + red_length, first->pkt->length);
      ++packet_counter_.num_fec_packets;
    } else {
      first = NewPacket(header.ssrc, header.sequenceNumber, false);
      FillMedia(first->pkt.get(), incoming_rtp_packet, header_length, h, red + red_length,
                payload_length - red_length);
    }
  }
  // Media includes its RTP header and is never empty, so this catches parity with nothing after
  // the RED byte; it is counted but not queued.
  if (first->pkt->length == 0) return 0;
  received_packets_.push_back(std::move(first));
  // Media goes in first, so that DecodeAndDeliver can find it at the front.
  if (second) received_packets_.push_back(std::move(second));
  return 0;
}

int32_t UlpfecReceiverImpl::DecodeAndDeliver() {
  // Collected under the lock and delivered after it, so the callback may call back in and
  // no list is walked while another call changes it.
  std::vector<rtc::scoped_refptr<Fec::Packet>> deliveries;
  {
    rtc::ScopedCriticalSection lock(&crit_sect_);
    if (!received_packets_.empty()) {
      // Taken before decoding, as DecodeFec is free to change the list; the reference keeps the
      // packet alive until delivery.
      if (!received_packets_.front()->is_fec) deliveries.push_back(received_packets_.front()->pkt);
      if (fec_->DecodeFec(&received_packets_, &recovered_packets_) != 0) return -1;
    }
    for (const auto& recovered : recovered_packets_) {
      // A packet may still be listed on a later call; the flag makes sure it is counted and
      // delivered once.
      if (recovered->returned) continue;
      ++packet_counter_.num_recovered_packets;
      recovered->returned = true;
      deliveries.push_back(recovered->pkt);
    }
  }
  // Received media goes out first, then the rebuilt packets in list order.
  for (const auto& packet : deliveries) {
    recovered_packet_callback_->OnRestoredPacket(packet->data, packet->length);
  }
  return 0;
}

}  // namespace rtcore_qos
