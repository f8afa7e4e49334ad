/*
 * Carries one stream from Init and Publish through frame writes to UnPublish, and feeds the kit's
 * answers back to the owner. Init must come before Publish, because the track settings are read
 * from the parameters it stores. The stream id ties the two directions together: Publish stores
 * it, OnPublish may replace it, OnUnPublish and Reset set it to -1, and a negative id makes
 * CanWrite refuse frames. Video frames pass through BuildVideoPacket, which also adds up capture
 * delays; a later statistics event turns these into a mean and starts the sums again.
 */
#include "plugins/network_proxy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <unordered_set>

#include "common/pusher_records/packet.h"
#include "common/pusher_support/event_monitor.h"
#include "logging/log_printf.h"
#include "rtmp/rtmp_client.h"

namespace avcore {
namespace {

constexpr char kTag[] = "NetworkProxy";
constexpr char kFile[] = "network_proxy.cc";
// The labels link each written frame to its track: Publish declares the tracks under them and the
// write methods pass the same strings to WriteFrame, so both uses must stay equal.
constexpr char kAudioLabel[] = "vyx audio";
constexpr char kVideoLabel[] = "vyx video";
constexpr int32_t kMediaCodecAac = 1001;  // the media engine's number for AAC
constexpr int32_t kStreamingModeValue = 2;

// A macro rather than a function, so that __LINE__ gives the line of the caller.
#define PROXY_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

// Folds the stream logger's severities into the kit's four levels; LogCallback maps the other way.
// The folding loses detail: a minimum of kLogDebug gives level 2, and lines of level 2 come back
// as kLogInfo.
int KitLevelFor(rtc::Severity minimum) {
  switch (minimum) {
    case rtc::kLogSensitive:
    case rtc::kLogVerbose:
      return 1;
    case rtc::kLogDebug:
    case rtc::kLogInfo:
      return 2;
    case rtc::kLogWarning:
      return 3;
    case rtc::kLogError:
      return 4;
    default:
      return 2;
  }
}

// The event types whose text goes to the event monitor.
const std::unordered_set<int32_t>& ReportedEvents() {
  // Built on first use and deliberately not freed, so it stays valid for kit threads that may
  // still deliver events while static objects are being destroyed. The initialisation of a
  // function-local static is thread-safe, so the creation line is logged once.
  static const std::unordered_set<int32_t>* set = [] {
    auto* made = new std::unordered_set<int32_t>{5, 27, 7, 8, 9, 10, 22, 39, 24, 21};
    PROXY_LOG(rtc::kLogInfo, "create hasher, size=%zu", made->size());
    return made;
  }();
  return *set;
}

std::string Address(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

NetworkProxy::NetworkProxy(Callback* owner) : net_(new qivnet::QivNet()), owner_(owner) {
  // The hook is set through a static call with no user data, so it isn't tied to this instance.
  // The level is read once here; a later change of the logger's minimum reaches the kit only when
  // another proxy is constructed.
  qivnet::QivNet::SetLogCallback(nullptr, &NetworkProxy::LogCallback,
                                 KitLevelFor(rtc::LogLine::GlobalMinimum()));
}

NetworkProxy::~NetworkProxy() = default;

long NetworkProxy::LogCallback(void*, unsigned level, const char* line) {
  rtc::Severity severity;
  switch (level) {
    case 1:
      severity = rtc::kLogVerbose;
      break;
    case 2:
      severity = rtc::kLogInfo;
      break;
    case 3:
      severity = rtc::kLogWarning;
      break;
    case 4:
      severity = rtc::kLogError;
      break;
    default:
      // Lines with a level outside 1 to 4 are dropped.
      return 0;
  }
  if (rtc::LogLine::IsEnabled(severity)) rtc::LogLine(severity).stream() << line;
  return 0;
}

int NetworkProxy::Init(const NetworkProxyParams& params) {
  params_ = params;
  if (!net_) {
    PROXY_LOG(rtc::kLogError, "Init error, net sdk is null");
    return -1;
  }
  qivnet::NetSdkConfig config;
  // The kit calls back into this object through the pointer given here.
  config.callback = this;
  config.options = {{"heartbeat_response_timeout", "10000"},
                    {"heartbeat_retransmission_interval", "2000"},
                    {"trans_stats_interval", "4000"},
                    {"qos_stats_interval", "4000"}};
  config.stream_mode = 0;
  const int result = net_->Create(config);
  qivnet::UserConfig user;
  user.type = 3;
  user.client_role = 0;
  user.stream_mode_value = kStreamingModeValue;
  net_->SetUserConfig(user);
  // Reported whatever Create returned; a failure shows only in the return value.
  ReportEvent(qivnet::GetNetEventTag(0), Address(this));
  return result;
}

int NetworkProxy::Uninit() {
  if (!net_) {
    PROXY_LOG(rtc::kLogError, "Net sdk is null");
    return -1;
  }
  const int result = net_->Destory();
  ReportEvent(qivnet::GetNetEventTag(1), Address(this));
  return result;
}

void NetworkProxy::Reset() {
  if (!net_) {
    PROXY_LOG(rtc::kLogError, "Net sdk is null");
    return;
  }
  // Cleared before the kit resets, so that writes starting from now on are turned away by
  // CanWrite.
  stream_id_ = -1;
  net_->Reset();
}

int NetworkProxy::Publish(const std::string& url) {
  if (!net_) {
    PROXY_LOG(rtc::kLogError, "Init error, net sdk is null");
    return -1;
  }
  url_ = url;
  qivnet::StreamParam param;
  param.url = url;
  param.stream_mode = 1;
  // The post-increment takes slot 0 and leaves the count at 1, so index and count can't drift
  // apart; the audio track below does the same.
  qivnet::VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.track_label = kVideoLabel;
  video.codec = params_.video_codec;
  video.bitrate = static_cast<uint32_t>(params_.video_bitrate_bps);
  video.width = params_.video_width;
  video.height = params_.video_height;
  video.fps = params_.video_fps;
  video.value = 0;
  qivnet::AudioTrackParam& audio = param.audio_tracks[param.audio_track_count++];
  audio.track_label = kAudioLabel;
  audio.codec = params_.audio_codec;
  audio.sample_rate = params_.audio_sample_rate;
  audio.channels = params_.audio_channels;
  audio.value = 1;
  const int result = net_->Publish(param, params_.identity);
  // A negative code is stored too, which keeps CanWrite false after a failed publish.
  stream_id_ = result;
  return result;
}

bool NetworkProxy::CanWrite() {
  if (!net_) {
    PROXY_LOG(rtc::kLogError, "Net sdk is null");
    return false;
  }
  const int32_t id = stream_id_.load();
  if (id < 0) {
    PROXY_LOG(rtc::kLogError, "Stream id is error, stream_id=%d", id);
    return false;
  }
  return true;
}

// Leaves the stored id alone; it becomes -1 when the kit answers through OnUnPublish.
int NetworkProxy::UnPublish() {
  if (!CanWrite()) return -1;
  return net_->UnPublish(stream_id_.load(), "");
}

rtc::scoped_refptr<qivnet::Packet> NetworkProxy::BuildAudioPacket(const AudioPacket& packet,
                                                                  int64_t rtp_timestamp) {
  auto* kit = new avbase::ReferCountedObject<qivnet::AudioPacket>(packet.payload, packet.size);
  // Holds the reference while the raw pointer, which keeps the derived type, is used to fill in
  // the fields.
  rtc::scoped_refptr<qivnet::Packet> held(kit);
  const int64_t pts = packet.timestamp;
  kit->timestamp = pts;
  kit->timestamp2 = pts;
  kit->times[0] = pts;
  // An RTP time of 0 counts as given; only negative values select the computed one. At 44100 Hz a
  // pts of 20 ms gives 882. The step through int64_t makes large results wrap modulo 2^32, whereas
  // converting an out-of-range double straight to uint32_t is undefined: at 48000 Hz a pts of
  // 89478486 ms gives 4294967328, stored as 32.
  kit->encoded_timestamp = rtp_timestamp >= 0
                               ? static_cast<uint32_t>(rtp_timestamp)
                               : static_cast<uint32_t>(static_cast<int64_t>(
                                     static_cast<double>(packet.sample_rate) * pts / 1000.0));
  kit->codec = packet.codec_tag == kMediaCodecAac ? qivnet::kCodecAac : 0;
  return held;
}

int NetworkProxy::WriteAudioFrame(const std::shared_ptr<AudioPacket>& packet,
                                  int64_t rtp_timestamp) {
  if (!CanWrite() || !packet) return -1;
  return net_->WriteFrame(stream_id_.load(), kAudioLabel, BuildAudioPacket(*packet, rtp_timestamp));
}

// Walks from prefix to prefix, reading each as a big-endian length. The input must really be
// length-prefixed: a start code already present reads as length 1, and the next prefix is then
// looked for five bytes further on. In 0 0 0 2 65 1 0 0 0 1 41 (hex) the first length 2 leads to
// offset 6, where length 1 ends the walk.
void NetworkProxy::LengthPrefixesToStartCodes(uint8_t* data, int size) {
  if (data == nullptr || size < 5) return;
  int offset = 0;
  do {
    const uint32_t length = (static_cast<uint32_t>(data[offset]) << 24) |
                            (static_cast<uint32_t>(data[offset + 1]) << 16) |
                            (static_cast<uint32_t>(data[offset + 2]) << 8) | data[offset + 3];
    // Stops at a zero length or one that would be negative as a signed int. Prefixes rewritten
    // before this point stay rewritten.
    if (length == 0 || (length & 0x80000000u) != 0) {
      PROXY_LOG(rtc::kLogDebug, "read size %d size %d sliceLength %d", offset, size,
                static_cast<int>(length));
      return;
    }
    // A length that reaches beyond the buffer keeps its prefix: 9 in a six-byte buffer is left as
    // it is.
    if (length < static_cast<uint32_t>(size - offset)) {
      data[offset] = 0;
      data[offset + 1] = 0;
      data[offset + 2] = 0;
      data[offset + 3] = 1;
    }
    // Computed in 64 bits because a length near 2^31 plus the offset would overflow an int.
    // Another round needs at least five bytes, a prefix and one byte of data.
    const int64_t next = static_cast<int64_t>(offset) + length + 4;
    if (next >= size - 4) return;
    offset = static_cast<int>(next);
  } while (offset < size - 4);
}

rtc::scoped_refptr<qivnet::Packet> NetworkProxy::BuildVideoPacket(const VideoPacket& packet,
                                                                  const uint8_t* prefix,
                                                                  int prefix_length,
                                                                  const uint8_t* lead,
                                                                  int lead_length) {
  // A null pointer overrides its length, so the total and the copy offsets below count only parts
  // that exist.
  if (lead == nullptr) lead_length = 0;
  if (prefix == nullptr) prefix_length = 0;
  const int total = lead_length + prefix_length + packet.size;
  auto* kit = new avbase::ReferCountedObject<qivnet::VideoPacket>(total);
  rtc::scoped_refptr<qivnet::Packet> held(kit);
  uint8_t* out = kit->buffer != nullptr ? kit->buffer->data() : nullptr;
  // An empty packet may go on without a buffer: the copies are skipped and the start-code step
  // returns on null.
  if (out == nullptr && total > 0) return nullptr;
  if (lead_length > 0) std::memcpy(out, lead, static_cast<size_t>(lead_length));
  if (prefix_length > 0) std::memcpy(out + lead_length, prefix, static_cast<size_t>(prefix_length));
  if (packet.size > 0 && packet.payload != nullptr)
    std::memcpy(out + lead_length + prefix_length, packet.payload,
                static_cast<size_t>(packet.size));
  // Key frames have another kind, so they carry no times from here and don't enter the delay mean.
  // The capture time falls back to the render end when it isn't positive.
  if (packet.kind == kPacketKindVideoFrame) {
    const int64_t capture = packet.capture_time_ms > 0 ? packet.capture_time_ms
                            : packet.render_end_ms > 0 ? packet.render_end_ms
                                                       : 0;
    if (capture > 0) kit->times[0] = capture;
    if (packet.encoder_input_time > 0) kit->times[1] = packet.encoder_input_time;
    if (packet.encoder_output_time > 0) kit->times[2] = packet.encoder_output_time;
    if (kit->times[0] != 0 && kit->times[1] != 0) {
      // Packets are built on the plugin's queue while OnMediaEvents reads and clears the sums on a
      // kit thread.
      std::lock_guard<std::mutex> lock(delay_mutex_);
      capture_delay_sum_ += kit->times[1] - kit->times[0];
      ++capture_delay_count_;
    }
  }
  // Runs on the joined buffer, so lead and prefix must be length-prefixed as well: their lengths
  // are what lead the walk to the payload.
  LengthPrefixesToStartCodes(out, total);
  // Milliseconds to the 90 kHz video clock: 40 ms becomes 3600.
  kit->timestamp = packet.timestamp * 90;
  kit->timestamp2 = kit->timestamp;
  kit->width = packet.width;
  kit->height = packet.height;
  // Every codec other than H.264 is passed on as HEVC.
  kit->codec = packet.codec == kPacketCodecH264 ? qivnet::kCodecH264 : qivnet::kCodecHevc;
  kit->frame_type = packet.kind == kPacketKindVideoKeyFrame ? 5 : 0;
  return held;
}

int NetworkProxy::WriteVideoFrame(const std::shared_ptr<VideoPacket>& packet, const uint8_t* prefix,
                                  int prefix_length, const uint8_t* lead, int lead_length) {
  if (!CanWrite() || !packet) return -1;
  rtc::scoped_refptr<qivnet::Packet> kit =
      BuildVideoPacket(*packet, prefix, prefix_length, lead, lead_length);
  if (!kit) return -1;
  return net_->WriteFrame(stream_id_.load(), kVideoLabel, kit);
}

void NetworkProxy::OnPublish(const qivnet::PublishResult& result, int code) {
  // Without an owner the answer is ignored entirely: the id isn't adopted and no event is
  // reported.
  if (owner_ == nullptr) return;
  if (code != 0) {
    owner_->OnConnectFailed(code);
  } else {
    owner_->OnConnectSuccess(result.param.trace_id);
    // The owner has already been told of the success, so stream_id() read inside OnConnectSuccess
    // can still give the earlier id.
    const int32_t last = stream_id_.load();
    if (result.param.stream_id != last) {
      PROXY_LOG(rtc::kLogError,
                "Stream id is error, last stream_id=%d, OnPublish result stream_id=%d", last,
                result.param.stream_id);
      stream_id_ = result.param.stream_id;
    }
  }
  ReportEvent(qivnet::GetNetEventTag(2), result.ToString(code));
}

void NetworkProxy::OnUnPublish(const qivnet::UnpublishResult& result, int code) {
  // Cleared whatever the code, so frames are refused even after an unpublish that reported an
  // error.
  stream_id_ = -1;
  ReportEvent(qivnet::GetNetEventTag(3), result.ToString(code));
}

// The type number alone decides the downcasts below, so evt must match the event's real class.
void NetworkProxy::OnMediaEvents(qivnet::NetEventBase* event) {
  if (event == nullptr || owner_ == nullptr) return;
  const int32_t type = event->evt;
  switch (type) {
    case 5: {
      const auto* status = static_cast<const qivnet::VideoEncodingStatusStrategy*>(event);
      PROXY_LOG(rtc::kLogInfo, "OnMediaEvents, event type VideoEncodingStatusStrategy, bitrate=%d",
                status->bitrate);
      owner_->OnQosBitrateUpdate(status->bitrate);
      break;
    }
    case 6: {
      const auto* strategy = static_cast<const qivnet::VideoEncodingEventStrategy*>(event);
      PROXY_LOG(rtc::kLogInfo,
                "OnMediaEvents, event type VideoEncodingEventStrategy, ssrc=%u, drop_frame=%d, "
                "key_frame=%d, ltr=%llu",
                strategy->ssrc, strategy->drop_frame, strategy->key_frame,
                static_cast<unsigned long long>(strategy->ltr));
      // Other strategy fields are only logged.
      if (strategy->key_frame == 1) owner_->RequestKeyFrame();
      break;
    }
    case 7:
      PROXY_LOG(rtc::kLogInfo, "OnMediaEvents, event type KNetEventFirstAudioRtpPub");
      break;
    case 8:
      PROXY_LOG(rtc::kLogInfo, "OnMediaEvents, event type KNetEventFirstVideoRtpPub");
      break;
    case 9:
      PROXY_LOG(rtc::kLogInfo, "OnMediaEvents, event type KNetEventFirstVideoFramePub");
      break;
    case 10:
      PROXY_LOG(rtc::kLogInfo, "OnMediaEvents, event type KNetEventFirstAudioFramePub");
      break;
    case 21:
    case 23:
    case 24:
      owner_->LostConnection(type);
      break;
    case 27: {
      int64_t mean;
      {
        // The lock covers just the sums and is released before the owner is called, so a callback
        // that builds a video packet can't deadlock on it.
        std::lock_guard<std::mutex> lock(delay_mutex_);
        // Delays of 30 and 50 ms give 40. With no frames since the last statistics event the
        // divisor becomes 1 and the mean 0.
        mean = capture_delay_sum_ / (capture_delay_count_ == 0 ? 1 : capture_delay_count_);
        capture_delay_sum_ = 0;
        capture_delay_count_ = 0;
      }
      // The owner takes an int, so a mean from clocks far apart is clamped instead of truncated.
      mean = std::min<int64_t>(std::max<int64_t>(mean, INT32_MIN), INT32_MAX);
      owner_->OnGetNetworkStats(*static_cast<const qivnet::NetStats*>(event),
                                static_cast<int>(mean));
      break;
    }
    case 28:
      owner_->OnRecoveredConnection();
      break;
    case 39:
      owner_->OnDnsFailed();
      break;
    default:
      PROXY_LOG(rtc::kLogError, "OnMediaEvents, ssrc=%u, event is error event=%d", event->ssrc,
                type);
  }
  // Independent of the switch: type 22 has no case and is logged as an error, yet is reported,
  // while 6, 23 and 28 are handled but not reported.
  if (ReportedEvents().count(type) != 0)
    ReportEvent(qivnet::GetNetEventTag(static_cast<unsigned>(type)), event->ToString());
}

void NetworkProxy::ReportEvent(const std::string& tag, const std::string& text) {
  if (tag.empty()) return;
  ReportEventMonitor(1, tag, {{"netsdk", text}});
}

}  // namespace avcore
