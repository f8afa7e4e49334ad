/*
 * Turns RED carriers back into the packets they hold and runs the coder over them and over plain
 * media. On the RED path a repair packet is rebuilt into the layout the coder reads, while a media
 * packet just loses its RED byte; either is parsed again and inserted by Decode, and rebuilt
 * packets are fed back in until none are left. On the plain path the packet is copied into a task,
 * which OnMessage decodes on the worker, parking the results in recovered_queue_. crit_ covers the
 * coder and the parser, queue_crit_ the parked packets.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver_impl.h"

#include <cstring>

#include "common/rtcore/rtc_base/crc16.h"
#include "common/rtcore/rtc_base/thread.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_fec_internal.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_utility.h"

namespace rtcore_qos {
namespace {

using Rs = RsForwardErrorCorrection;

constexpr uint32_t kDecodeTaskId = 3;
constexpr char kPostLocation[] = "rsfec_receiver_impl:455";
constexpr size_t kMaxLength = Rs::kMaxPacketLength;

// Holds its own copy of header and packet, since the task runs after the call that posted it may
// have returned.
struct RsFecDecodeTask : public rtc::MessageData {
  RTPHeader header;
  rtc::scoped_refptr<Rs::Packet> packet;
  uint8_t payload_type = 0;
};

bool IsLayerThree(const RTPHeader& header) {
  const PictureIdForFecInfo& info = header.extension.pictureIdForFec;
  return header.extension.hasPictureIdForFec && info.temporal_id_present && info.temporal_id == 3;
}

// Decides whether a media packet may enter the coder, not whether it is delivered. A packet of
// header and padding alone is refused, as is one of temporal layer 3.
int ValidateMediaPacket(const RTPHeader& header, const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0 || length == header.headerLength + header.paddingLength ||
      length > kMaxLength || length < header.headerLength || IsLayerThree(header)) {
    return -1;
  }
  return 0;
}

// Rebuilds the repair packet a RED carrier holds: its header with the RS FEC payload type and
// the group's last protected number, the repair header with an absolute sn_base, no CRC.
// -1 when the carrier is too short for its fields, the RS payload is odd or the CRC is wrong.
int RestoreRepairPacket(const uint8_t* p, size_t length, size_t h, uint8_t rsfec_payload_type,
                        Rs::Packet* out) {
  const size_t f = h + 1;
  // RED byte, repair header, mask, length symbol and CRC must all be there before any is read.
  if (length < f + 6) return -1;
  // Bit 0x40 selects the long mask. With a 24-byte header f is 25, so the short mask needs at
  // least 25 + 6 + 2 + 4 = 37 bytes.
  const size_t m = (p[f + 5] & 0x40) ? 48 : 2;
  if (length < f + 6 + m + 4) return -1;
  memcpy(out->data, p, h);
  out->data[1] = static_cast<uint8_t>((p[1] & 0x80) | (rsfec_payload_type & 0x7F));
  // The CRC runs over the RTP timestamp, the repair header without its sn_base field, the mask
  // and, last, the payload length. This order has to match the sending side. The carrier's
  // sequence number and the sn_base field are left out, so a change to either is not noticed here.
  uint16_t crc = rtc::UpdateCrc16(0, out->data + 4, 4);
  crc = rtc::UpdateCrc16(crc, p + f, 2);
  crc = rtc::UpdateCrc16(crc, p + f + 4, 2 + m);
  // On the wire the field is the distance back from the carrier's own number: carrier 210 with 10
  // gives 200. The cast keeps this right across the wrap: carrier 3 with 10 gives 65529.
  const uint16_t sn_base = static_cast<uint16_t>(ReadBe16(p + 2) - ReadBe16(p + f + 2));
  WriteBe16(out->data + 2, LastProtectedSeqNum(sn_base, p + f + 6, static_cast<int>(m)));
  const size_t copied = length - f;
  memcpy(out->data + h, p + f, copied);
  // Must follow the copy above, which would put the relative value back.
  WriteBe16(out->data + h + 2, sn_base);
  // r counts the bytes after the mask, CRC included; the length check above makes it at least 4,
  // so r - 2 cannot wrap. For the 37-byte carrier, copied is 12, r is 4 and the restored length is
  // 24 + 12 - 2 = 34.
  const size_t r = copied - m - 6;
  uint8_t be[2];
  WriteBe16(be, static_cast<uint16_t>(r - 2));
  crc = rtc::UpdateCrc16(crc, be, 2);
  if (r % 2 != 0 || crc != ReadBe16(p + length - 2)) return -1;
  out->length = static_cast<uint16_t>(h + copied - 2);
  return 0;
}

}  // namespace

std::unique_ptr<RsfecReceiver> RsfecReceiver::Create(RecoveredPacketReceiver* callback,
                                                     bool own_thread, int fec_mode,
                                                     rtcore::Clock* clock) {
  return std::make_unique<RSFecReceiverImpl>(callback, own_thread, fec_mode, clock);
}

RSFecReceiverImpl::RSFecReceiverImpl(RecoveredPacketReceiver* callback, bool own_thread,
                                     int fec_mode, rtcore::Clock* clock)
    : fec_(std::make_unique<Rs>(0, fec_mode, clock)),
      parser_(RtpHeaderParser::Create(fec_mode)),
      callback_(callback) {
  if (own_thread) {
    worker_ = std::make_unique<rtc::Thread>();
    worker_->Start();
  }
}

RSFecReceiverImpl::~RSFecReceiverImpl() {
  // The worker goes first, so no decode task runs while the rest is freed.
  if (worker_) worker_->Stop();
  worker_.reset();
}

int RSFecReceiverImpl::RegisterRtpHeaderExtension(int type, uint8_t id) {
  // Coder and parser need the same id: the parser's result decides which layer a packet belongs to
  // before the coder sees it.
  rtc::ScopedCriticalSection lock(&crit_);
  fec_->RegisterRtpHeaderExtension(type, id);
  parser_->RegisterExtension(static_cast<RTPExtensionType>(type), id);
  return 0;
}

int RSFecReceiverImpl::AddReceivedAudioPacket(std::vector<std::vector<uint8_t>>* /*packets*/,
                                              const uint8_t* /*packet*/, size_t /*length*/,
                                              uint8_t /*rsfec_payload_type*/) {
  return -1;
}

// Inserts one packet and tries each group it touched. The caller holds crit_, which also covers
// the group pointers while they are in use. The queue lock is passed on because `recovered` may be
// recovered_queue_, which AddReceivedPacket empties under that lock alone.
void RSFecReceiverImpl::Decode(const RTPHeader& header, const uint8_t* data, size_t length,
                               int payload_type, Rs::PacketList* recovered) {
  std::vector<Rs::RecoveryInfo*> touched;
  fec_->InsertPackets(header, header.rsfec_extension, data, length, payload_type, &touched);
  for (Rs::RecoveryInfo* info : touched) {
    fec_->TryRecover(&queue_crit_, recovered, info, RSFEC_VIDEO_DECODING_REQUEST);
  }
}

int RSFecReceiverImpl::AddReceivedRedPacket(const RTPHeader& header, const uint8_t* packet,
                                            size_t length, uint8_t rsfec_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Also guards the code below: the RED byte at headerLength exists, length - h - 1 cannot wrap,
  // and the copies are limited to kMaxLength.
  if (length > kMaxLength || length <= header.headerLength) {
    ZAMO_LOG(kLogWarning) << "Corrupt RSFEC packet or packet_length > IP_PACKET_SIZE " << length;
    return -1;
  }
  const size_t h = header.headerLength;
  const uint8_t block = packet[h];
  const bool is_fec = (block & 0x7F) == rsfec_payload_type;
  rtc::scoped_refptr<Rs::Packet> restored(new Rs::Packet());
  if (is_fec) {
    if (RestoreRepairPacket(packet, length, h, rsfec_payload_type, restored.get()) != 0) return -1;
  } else {
    memcpy(restored->data, packet, h);
    // The marker bit comes from the carrier, the payload type from the RED byte.
    restored->data[1] = static_cast<uint8_t>((packet[1] & 0x80) | (block & 0x7F));
    memcpy(restored->data + h, packet + h + 1, length - h - 1);
    restored->length = static_cast<uint16_t>(length - 1);
  }
  // The caller's header describes the carrier; payload type and length have changed, and for
  // repair packets the sequence number too, so the restored bytes are parsed afresh.
  RTPHeader parsed;
  if (!parser_->Parse(restored->data, restored->length, &parsed)) {
    ZAMO_LOG(kLogWarning) << "Failed to parse restored red packet";
    return -1;
  }
  if (is_fec) {
    if (!RtpUtility::ParseFecHeader(restored->data + parsed.headerLength,
                                    restored->data + restored->length, &parsed.rsfec_extension)) {
      ZAMO_LOG(kLogError) << "Failed to parse fec header";
      return -1;
    }
    rs_internal::Count(rcv_fpkts_, parsed);
  } else {
    parsed.rsfec_extension = RsfecExtension();
    rs_internal::Count(rcv_mpkts_, parsed);
  }
  ZAMO_LOG(kLogVerbose) << "rcv RED "
                        << " seq_num " << header.sequenceNumber << " pt "
                        << static_cast<int>(header.payloadType) << " rseq_num "
                        << parsed.sequenceNumber << " rpt " << static_cast<int>(parsed.payloadType)
                        << " pktlen " << restored->length << " hdrlen " << h << " padlen "
                        << parsed.paddingLength << " isfec " << is_fec;
  // Comes before the validity check, so padding and layer 3 packets are still delivered although
  // the coder does not get them.
  if (!is_fec) callback_->OnRestoredPacket(restored->data, restored->length);

  Rs::PacketList recovered;
  Rs::PacketList output;
  if (is_fec || ValidateMediaPacket(parsed, restored->data, restored->length) == 0) {
    Decode(parsed, restored->data, restored->length, rsfec_payload_type, &recovered);
    // `recovered` doubles as the work list: Decode appends what a rebuilt packet completes and the
    // loop takes it in turn. A rebuilt packet that does not parse is dropped; one that fails
    // validation is delivered but not fed back.
    while (!recovered.empty()) {
      rtc::scoped_refptr<Rs::Packet> next = recovered.front();
      recovered.pop_front();
      RTPHeader rebuilt;
      if (!parser_->Parse(next->data, next->length, &rebuilt)) continue;
      rs_internal::Count(rcv_mpkts_, rebuilt);
      // A rebuilt packet may complete other groups.
      if (ValidateMediaPacket(rebuilt, next->data, next->length) == 0) {
        rebuilt.rsfec_extension = RsfecExtension();
        Decode(rebuilt, next->data, next->length, rsfec_payload_type, &recovered);
      }
      output.push_back(next);
    }
  }
  fec_->DiscardOldPackets();
  // Delivered only once decoding is finished, so a callback that calls back in does not meet a
  // half-processed list.
  for (const auto& p : output) callback_->OnRecoveredPacket(p->data, p->length);
  return 0;
}

int RSFecReceiverImpl::AddReceivedPacket(const RTPHeader& header, const uint8_t* packet,
                                         size_t length, uint8_t rsfec_payload_type) {
  if (length == header.headerLength + header.paddingLength || length > kMaxLength ||
      length < header.headerLength) {
    return 0;
  }
  rs_internal::Count(rcv_mpkts_, header);
  const PictureIdForFecInfo& info = header.extension.pictureIdForFec;
  // These packets are counted but not decoded. Returning here also leaves the parked packets
  // waiting for a later call that gets past this point.
  if (header.extension.hasPictureIdForFec &&
      ((info.temporal_id_present && info.temporal_id == 3) || info.aux_code == 1)) {
    return 0;
  }
  // Without a worker, plain media is counted and goes no further; only RED input reaches the
  // coder.
  if (!worker_) return 0;
  auto task = std::make_unique<RsFecDecodeTask>();
  task->header = header;
  task->header.rsfec_extension = RsfecExtension();
  task->packet = new Rs::Packet();
  task->packet->length = static_cast<uint16_t>(length);
  memcpy(task->packet->data, packet, length);
  task->payload_type = rsfec_payload_type;
  Rs::PacketList taken;
  {
    rtc::ScopedCriticalSection lock(&queue_crit_);
    // Emptied before the new task is posted, so this call delivers only what earlier packets
    // rebuilt. The swap keeps the lock short, and the callbacks below run after it is released.
    taken.swap(recovered_queue_);
  }
  // The message takes over the task; OnMessage deletes it.
  worker_->Post(rtc::Location("AddPacketAsyncMaybeWithRecovered", kPostLocation), this,
                kDecodeTaskId, task.release());
  for (const auto& p : taken) callback_->OnRecoveredPacket(p->data, p->length);
  return 0;
}

void RSFecReceiverImpl::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kDecodeTaskId) return;
  std::unique_ptr<RsFecDecodeTask> task(static_cast<RsFecDecodeTask*>(msg->pdata));
  msg->pdata = nullptr;
  rtc::ScopedCriticalSection lock(&crit_);
  fec_->DiscardOldPackets();
  // The results stay parked, so the worker never calls the callback itself.
  Decode(task->header, task->packet->data, task->packet->length, task->payload_type,
         &recovered_queue_);
}

}  // namespace rtcore_qos
