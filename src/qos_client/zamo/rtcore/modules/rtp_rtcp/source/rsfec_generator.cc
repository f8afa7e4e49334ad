/*
 * Gathers outgoing media packets per temporal layer, decides from smoothed loss and round-trip
 * time how much Reed-Solomon repair a group deserves, and hands finished repair packets back
 * wrapped as RED. Each packet is copied into a request and coded either inline or on the worker
 * thread, depending on the adaptive NACK setting. Coding fills staging_ and then moves it to
 * ready_, which the sender drains when a packet with the marker bit passes. Only ready_ and
 * pending_params_ are shared under ready_crit_; media_, the loss average and the coder belong to
 * whichever thread does the coding.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

using Rs = RsForwardErrorCorrection;

constexpr uint32_t kVideoRequestId = 1;
constexpr char kPostLocation[] = "rsfec_generator:277";
// Equals the coder's limit of 30 media packets per group.
constexpr int kMaxLayerPackets = 30;
constexpr uint64_t kMaxGroup = 24;
// Width of one bitrate bucket: 500000 bps falls into bucket 4, and bucket 3 ends just below 409600
// bps.
constexpr size_t kHistogramBucketBps = 102400;
constexpr int64_t kMaxDownlinkRttMs = 100000;

bool AdaptNackRs() {
  return QivGlobalConfig::qos_config.enable_video_adapt_nack_rs.load(std::memory_order_relaxed) !=
         0;
}
bool ShortPeriodLossDisabled() {
  return QivGlobalConfig::qos_config.disable_short_peroid_lossrate_for_fec.load(
      std::memory_order_relaxed);
}
bool IsH264OrHevc(int codec) { return codec == 4 || codec == 5; }

}  // namespace

// Holds everything by value, because the worker may run after the caller's buffer and structs have
// gone.
struct RsfecGenerator::Request : public rtc::MessageData {
  rtc::scoped_refptr<Rs::Packet> packet;
  RsfecVideoInfo video;
  int64_t frame_packet_count = 0;
  NetworkParameters network;
  int frame_type = 0;
};

// Estimates the repair share still needed once retransmission has done its part. The
// retransmission count is 200 / (rtt + 60), held within 1 to 5: rtt 0 gives 3, rtt 40 gives 2, rtt
// 140 gives 1.
float GetNackRsfecRedRate(int64_t rtt_ms, float a) {
  const uint32_t nack_count =
      std::min<uint32_t>(5, std::max<uint32_t>(1, 200u / static_cast<uint32_t>(rtt_ms + 60)));
  ZAMO_LOG(kLogVerbose) << "adaptnack prediction NackCount " << nack_count << " rtt " << rtt_ms;
  float ratio;
  // Above 140 ms the loss rate alone decides, and the share is at least one repair packet per
  // media packet.
  if (rtt_ms + 60 > 200) {
    ratio = a < 0.4f ? 1.0f : a < 0.5f ? 1.2f : 1.3f;
    ZAMO_LOG(kLogVerbose) << "BDA GetNackRsfecRedRate "
                          << " loss_rate " << a << " rtt " << rtt_ms << " uiNackCount "
                          << nack_count << " fec_pkt_ratio " << ratio;
    return ratio;
  }
  // Chance that the first sending and each retransmission are all lost, taking losses as
  // independent. With a = 0.3 and rtt 40 this is 0.3 cubed = 0.027, which the table turns into
  // 0.3.
  const double x = std::pow(static_cast<double>(a), static_cast<double>(nack_count + 1));
  struct Step {
    float limit;
    float ratio;
  };
  // Limits must stay ascending, since the first match wins. Anything above 0.25 keeps the default
  // of 1.0.
  static const Step kSteps[] = {{0.005f, 0.0f}, {0.02f, 0.2f}, {0.05f, 0.3f}, {0.1f, 0.35f},
                                {0.15f, 0.4f},  {0.2f, 0.6f},  {0.25f, 0.8f}};
  ratio = 1.0f;
  for (const Step& step : kSteps) {
    if (x <= step.limit) {
      ratio = step.ratio;
      break;
    }
  }
  ZAMO_LOG(kLogVerbose) << "adaptnack BDA GetNackRsfecRedRate "
                        << " loss_rate " << a << " rtt " << rtt_ms << " uiNackCount " << nack_count
                        << " fLostRateAfterNack " << x << " fec_pkt_ratio " << ratio;
  return ratio;
}

// With own_thread set, the worker argument is ignored. Without it a null worker is accepted, but
// then no packet is taken in. config may be null too, which keeps media packets out of the groups.
RsfecGenerator::RsfecGenerator(bool own_thread, rtc::Thread* worker, int fec_mode,
                               EngineConfig* config)
    : fec_(std::make_unique<Rs>(0, fec_mode)), fec_mode_(fec_mode), config_(config) {
  if (own_thread) {
    own_worker_ = std::make_unique<rtc::Thread>();
    own_worker_->Start();
    worker_ = own_worker_.get();
  } else {
    worker_ = worker;
    if (worker_ != nullptr) ZAMO_LOG(kLogVerbose) << "rsfec_worker_thread " << worker_;
  }
}

RsfecGenerator::~RsfecGenerator() {
  if (own_worker_) {
    own_worker_->Stop();
  } else if (worker_ != nullptr) {
    // A shared worker may be coding for this generator right now: drop what is queued and
    // wait for the running task, so nothing runs on a destroyed generator.
    worker_->Clear(this);
    worker_->Invoke<void>(rtc::Location("~RsfecGenerator", kPostLocation), [] {});
  }
  // From here no task can be coding for this object, so the state that has no lock may be cleared.
  DeletePackets();
  staging_.clear();
  rtc::ScopedCriticalSection lock(&ready_crit_);
  ready_.clear();
}

// The types are kept twice: the coder gets them for its repair packets, and the local copies are
// used when those are wrapped as RED.
void RsfecGenerator::SetRsParams(int red_payload_type, int fec_payload_type) {
  red_payload_type_ = red_payload_type;
  fec_payload_type_ = fec_payload_type;
  fec_->SetPayloadTypes(red_payload_type, fec_payload_type);
}

int RsfecGenerator::RegisterRtpHeaderExtension(int type, uint8_t id) {
  return fec_->RegisterRtpHeaderExtension(type, id);
}

int RsfecGenerator::DeregisterRtpHeaderExtension(int type) {
  return fec_->DeregisterRtpHeaderExtension(type);
}

// Stored apart from params_ so that a call from another thread cannot change the values while a
// packet is being coded; the next packet picks them up.
void RsfecGenerator::SetFecParamters(const FecProtectionParams& params) {
  ZAMO_LOG(kLogVerbose) << "SetFecParamters "
                        << " fec_rate " << params.fec_rate << " max_fec_frames "
                        << params.max_fec_frames << " fec_mask_type " << params.fec_mask_type;
  rtc::ScopedCriticalSection lock(&ready_crit_);
  pending_params_ = params;
}

// Returns repair packets only when this packet carries the marker bit; otherwise, and for refused
// input, the result is empty. A null params leaves the default network values in force.
std::vector<std::unique_ptr<RedPacket>> RsfecGenerator::GenerateFecAsyncMaybeWithEncoded(
    const uint8_t* packet, size_t payload_size, size_t header_size, const RsfecVideoInfo* video,
    float send_ratio, int frame_packet_count, const NetworkParameters* params, int frame_type) {
  std::vector<std::unique_ptr<RedPacket>> result;
  const size_t length = payload_size + header_size;
  if (payload_size == 0 || packet == nullptr || worker_ == nullptr || video == nullptr ||
      length > Rs::kMaxPacketLength) {
    return result;
  }
  const int64_t start = rtc::MonotonicMillis();
  auto request = std::make_unique<Request>();
  request->packet = new Rs::Packet();
  request->packet->length = static_cast<uint16_t>(length);
  memcpy(request->packet->data, packet, length);
  request->video = *video;
  request->frame_packet_count = frame_packet_count;
  if (params != nullptr) request->network = *params;
  if (request->network.downlink_rtt > kMaxDownlinkRttMs) request->network.downlink_rtt = 0;
  request->frame_type = frame_type;
  // Read once, so a setting that changes during the call cannot make the packet be coded twice or
  // not at all.
  const bool adapt = AdaptNackRs();
  if (adapt) AddRtpPacketAndGenerateFec(*request);
  // Inline coding has already put this frame's last group into ready_. In the posted case this
  // packet is not queued yet, so only groups the worker has finished come out, and the frame's
  // closing group waits for a later marker.
  if (packet[1] & 0x80) result = GetFecPacketsAsRed(*video, send_ratio);
  if (!adapt) {
    const int64_t built = rtc::MonotonicMillis();
    // Ownership of the request passes to the message; OnMessage takes it back.
    worker_->Post(rtc::Location("GenerateFecAsyncMaybeWithEncoded", kPostLocation), this,
                  kVideoRequestId, request.release());
    ZAMO_LOG(kLogVerbose) << "GenerateFecAsyncMaybeWithEncoded "
                          << " get " << built - start << " post " << rtc::MonotonicMillis() - built;
  }
  return result;
}

void RsfecGenerator::OnMessage(rtc::Message* msg) {
  if (msg->message_id != kVideoRequestId) return;
  std::unique_ptr<Request> request(static_cast<Request*>(msg->pdata));
  msg->pdata = nullptr;
  if (request) AddRtpPacketAndGenerateFec(*request);
}

// Updates the loss and bitrate estimates, files the packet under its layer and codes the layer's
// list once it reaches the target or the frame ends. Only codecs 4 and 5 get repair packets; for
// others the completed list is just cleared. Must not run on two threads at once, as it uses
// media_ and the averages without a lock.
void RsfecGenerator::AddRtpPacketAndGenerateFec(const Request& request) {
  {
    rtc::ScopedCriticalSection lock(&ready_crit_);
    params_ = pending_params_;
  }
  const RsfecVideoInfo& video = request.video;
  if (video.codec < 2) return;
  const NetworkParameters& net = request.network;
  bitrate_histogram_.Add(net.bitrate_bps / kHistogramBucketBps);
  // Loss rates come in 256ths, so 64 means 0.25.
  const float uplink = (net.congestion_loss_rate + net.background_loss_rate) / 256.0f;
  const float downlink = net.downlink_loss_rate / 256.0f;
  const float loss = std::max(uplink, downlink);
  ZAMO_LOG(kLogVerbose) << "uplink_fraction_loss" << uplink << " downlnk_fraction_loss " << downlink
                        << " rr_fraction_loss  " << loss;
  // A rise counts at once while a fall fades in packet by packet. After a burst, loss-free traffic
  // halves the average in about 23 packets with 0.97 and about 46 with 0.985.
  if (loss > average_loss_) {
    average_loss_ = loss;
  } else if (ShortPeriodLossDisabled()) {
    average_loss_ = 0.985f * average_loss_ + 0.015f * loss;
  } else {
    average_loss_ = 0.97f * average_loss_ + 0.03f * loss;
  }
  ZAMO_LOG(kLogVerbose) << "AddRtpPacketAndGenerateFec "
                        << " rr_fraction_loss " << loss << " bitrate_bps " << net.bitrate_bps;
  if (config_ != nullptr) {
    config_->rs_fec_loss_percent.exchange(static_cast<int32_t>(average_loss_ * 100));
  }
  const size_t median_bucket = bitrate_histogram_.InverseCdf(0.5f);

  int layer;
  const bool vpx = video.codec == 2 || video.codec == 3;
  if (vpx) {
    // 0xFF means no temporal index and maps to layer 0; the mask keeps other values inside the
    // four lists.
    const uint8_t idx = video.codec == 2 ? video.vp8_temporal_idx : video.vp9_temporal_idx;
    layer = idx == 0xFF ? 0 : (idx & 3);
  } else {
    // The unsigned cast turns a negative tid into a large one, so the single test below bounds the
    // layer to 0..2.
    const uint16_t tid = static_cast<uint16_t>(video.tid);
    if (tid > 2) return;
    if (!QivGlobalConfig::qos_config.enable_push_3stream_.load(std::memory_order_relaxed) &&
        video.two_bit_value == 1) {
      return;
    }
    // The top layer goes without repair while the median bitrate is under about 410 kbps.
    if (tid == 2 && median_bucket <= 3) {
      std::ostringstream buckets;
      bitrate_histogram_.Print(buckets);
      ZAMO_LOG(kLogVerbose) << "BWE histogram buckets " << buckets.str();
      return;
    }
    layer = tid;
  }
  // Packets of the frame not yet coded. Large frames of non-VPx codecs are cut into groups of 24
  // instead: a 50-packet frame is coded at 24 and 48, and the marker packet closes the last 2.
  uint64_t target = static_cast<uint64_t>(request.frame_packet_count) - coded_in_frame_;
  if (!vpx && request.frame_packet_count >= static_cast<int64_t>(kMaxGroup)) target = kMaxGroup;
  auto& list = media_[layer];
  // The coder takes no more than 30 packets, so a list that filled up without reaching its target
  // is given up, along with the other layers and the current packet.
  if (list.size() >= kMaxLayerPackets) {
    ZAMO_LOG(kLogVerbose) << "AddRtpPacketAndGenerateFec " << list.size()
                          << " >= " << kMaxLayerPackets;
    DeletePackets();
    return;
  }
  // At a smoothed loss of 0.5 percent or less packets are not collected, so no repair is made for
  // them.
  if (average_loss_ > 0.005f && config_ != nullptr && !config_->drop_t2_frames.load()) {
    list.push_back(request.packet);
  }
  const bool marker = (request.packet->data[1] & 0x80) != 0;
  if (marker && !list.empty()) target = list.size();
  // Past this line the list holds at least one packet, so n is never 0.
  if (target == 0 || list.size() < target) return;

  const size_t n = list.size();
  coded_in_frame_ = marker ? 0 : coded_in_frame_ + n;
  int k = 0;
  if (IsH264OrHevc(video.codec)) {
    const float a = average_loss_;
    float r = a < 0.1f ? 0.2f : a < 0.15f ? 0.5f : a < 0.4f ? 1.0f : a < 0.5f ? 1.2f : 1.3f;
    ZAMO_LOG(kLogVerbose) << "adaptnack rr_fraction_loss " << a << " old fec_pkt_ratio " << r;
    if (AdaptNackRs()) {
      const int64_t downlink_rtt = ShortPeriodLossDisabled() ? 0 : net.downlink_rtt;
      const float m = std::max(2 * a, GetNackRsfecRedRate(net.rtt + downlink_rtt, a));
      // The adaptive value may lower the table value by at most 0.2 but may raise it freely. With
      // a = 0.2 and a total rtt of 40, r is 1.0 and m is max(0.4, 0.2) = 0.4, so r becomes 0.8 and
      // ten packets get eight repairs.
      r = r - m > 0.2f ? r - 0.2f : m;
      ZAMO_LOG(kLogVerbose) << "adaptnack new fec_pkt_ratio " << r;
    }
    // Key frames, and delta frames with ref_pic_delta 0 while ltr is set, get at least as many
    // repair packets as media packets.
    if (request.frame_type == kVideoFrameKey ||
        (request.frame_type == kVideoFrameDelta && video.ref_pic_delta == 0 && ltr.load())) {
      r = std::max(r, 1.0f);
    }
    k = std::max(1, static_cast<int>(r * n));
    Rs::PacketList out;
    // The group is coded for 1.5 times n whatever k is, which reaches the coder's maximum of 45 at
    // n = 30. If k is larger, the loop below ends with what was coded; if the coder refuses, `out`
    // stays empty and the group goes without repair.
    fec_->EncodeFec(list, static_cast<int>(n * 1.5), &out, RSFEC_VIDEO_ENCODING_REQUEST, k);
    int copied = 0;
    for (const auto& p : out) {
      if (copied++ >= k) break;
      // Copied because the next EncodeFec call reuses the slots behind `out`.
      staging_.push_back(new Rs::Packet(*p));
    }
  }
  ZAMO_LOG(kLogVerbose) << "AddRtpPacketAndGenerateFec row_process"
                        << " tid = " << layer << " pkts_n_this_f = " << request.frame_packet_count
                        << " media_pkts_n = " << n << " fec_packets_n = " << k
                        << " fec_rate = " << params_.fec_rate << " rr_fraction_loss " << loss
                        << " rr_fraction_loss_avg " << average_loss_ << " downlink_rtt "
                        << net.downlink_rtt << " rtt " << net.downlink_rtt + net.rtt;
  list.clear();
  // Coding ran without the lock; it is held only for this list move, so a sender draining ready_
  // hardly waits.
  if (!staging_.empty()) {
    rtc::ScopedCriticalSection lock(&ready_crit_);
    ready_.splice(ready_.end(), staging_);
  }
}

std::vector<std::unique_ptr<RedPacket>> RsfecGenerator::GetFecPacketsAsRed(
    const RsfecVideoInfo& video, float send_ratio) {
  std::vector<std::unique_ptr<RedPacket>> result;
  rtc::ScopedCriticalSection lock(&ready_crit_);
  uint64_t n = ready_.size();
  if (!AdaptNackRs()) {
    // Rounds to the nearest count and caps it at what is there: 5 ready packets at a ratio of 0.5
    // give 3. The rest stay queued for a later marker.
    n = std::min<uint64_t>(n, static_cast<uint64_t>(n * send_ratio + 0.5));
  }
  const size_t extension_header = IsExtendedFecMode(fec_mode_) ? 28 : 24;
  for (uint64_t taken = 0; taken < n && !ready_.empty(); ++taken) {
    rtc::scoped_refptr<Rs::Packet> p = ready_.front();
    ready_.pop_front();
    // The extension block is there only when the coder wrote one (X bit).
    const size_t h = IsH264OrHevc(video.codec) && (p->data[0] & 0x10) ? extension_header : 12;
    // Too short to hold its own header, for example a zero-length slot. It is already off the
    // queue and still counts towards n.
    if (p->length < h) continue;
    // The extra byte is the RED header of a single block.
    auto red = std::make_unique<RedPacket>(p->length + 1u);
    red->CreateHeader(p->data, h, red_payload_type_, fec_payload_type_);
    red->ClearMarkerBit();
    red->AssignPayload(p->data + h, p->length - h);
    result.push_back(std::move(red));
  }
  return result;
}

// Drops media still waiting to be coded; repair packets already in ready_ are kept. It takes no
// lock, so it may run only on the coding thread or after that thread's work has ended.
void RsfecGenerator::DeletePackets() {
  for (int layer = 0; layer < 4; ++layer) {
    if (media_[layer].empty()) continue;
    ZAMO_LOG(kLogVerbose) << "DeletePackets tl " << layer << " " << media_[layer].size()
                          << " media_packets purged";
    media_[layer].clear();
  }
}

}  // namespace rtcore_qos
