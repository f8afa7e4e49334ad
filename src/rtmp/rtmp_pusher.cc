/*
 * Publishes H.264 or H.265 video and AAC audio over one RTMP connection. A frame is split into NAL
 * units, rewritten with length prefixes if needed, wrapped in an FLV tag body and handed to
 * SendMessage, which also carries audio and metadata. Connect must succeed first; it clears the
 * two "sent" flags, so the video sequence header and the AAC configuration become due again, while
 * the stored parameter sets and configuration survive from one connection to the next. The client
 * is given CheckInterrupt as its callback, which asks it to give up after a stop or an expired
 * time limit. SEI state has its own lock.
 */
#include "rtmp/rtmp_pusher.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "logging/log_printf.h"
#include "rtmp/amf.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/rtmp_log.h"

namespace avcore {
namespace {

constexpr char kTag[] = "RTMPPusher";
constexpr char kFile[] = "rtmp_pusher.cc";
constexpr int32_t kMediaChannel = 4;
// Compared with the whole incoming frame, start codes or length prefixes included.
constexpr int32_t kMinVideoSize = 11;
// In seconds, unlike the other timeouts here, which are in milliseconds.
constexpr int kClientReceiveTimeoutS = 2;
constexpr int kConnectStreamSeek = 10;  // ignored by publishing
constexpr size_t kMinUrlLength = 8;
constexpr size_t kSeiUuidSize = 16;
constexpr uint8_t kSeiUuidGDelay[kSeiUuidSize] = {0x3e, 0xf6, 0x70, 0xe9, 0x67, 0xf6, 0x44, 0x47,
                                                  0xaa, 0x78, 0xb5, 0xb8, 0xf8, 0xb9, 0x3f, 0xc7};
constexpr uint8_t kSeiUuid[kSeiUuidSize] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                            0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07};
// The largest escaped SEI NAL unit: length prefix, NAL header, type, 16 size bytes, UUID,
// data and trailing byte, with an emulation-prevention byte after every second byte.
constexpr size_t kMaxSeiNalSize = 4 + 1 + (1 + 16 + kSeiUuidSize + kRtmpMaxSeiSize + 1) * 3 / 2 + 1;

// __LINE__ is the line where the macro is used. ClientLog calls LogPrintf directly, so messages of
// the client library share that one line number.
#define PUSHER_LOG(sev, ...) LogPrintf(sev, kTag, kFile, __LINE__, __VA_ARGS__)

// Maps the client library's levels to the logger's. Lower numbers are more severe, so levels at or
// below the error level are logged as errors.
void ClientLog(int level, const char* format, va_list args) {
  rtc::Severity severity;
  if (level <= kRtmpLogError) {
    severity = rtc::kLogError;
  } else if (level == kRtmpLogWarning) {
    severity = rtc::kLogWarning;
  } else if (level == kRtmpLogInfo) {
    severity = rtc::kLogInfo;
  } else if (level == kRtmpLogDebug) {
    severity = rtc::kLogDebug;
  } else {
    // Levels beyond debug are dropped here, before any formatting is done.
    return;
  }
  char text[2048];
  vsnprintf(text, sizeof(text), format, args);
  // Passed through "%s" because the finished text may itself contain percent signs. Text beyond
  // 2047 characters was cut off by vsnprintf.
  LogPrintf(severity, kTag, kFile, __LINE__, "%s", text);
}

// Writes the low `bytes` bytes of the value, highest first, and drops the bits above them:
// PutBE(out, 1, 2) appends 00 01. `bytes` is at most 4.
void PutBE(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A size of zero or less appends nothing, so an empty SEI can be passed with whatever pointer its
// vector returns.
void Append(std::vector<uint8_t>* out, const uint8_t* data, int32_t size) {
  if (size > 0) out->insert(out->end(), data, data + size);
}

// One array of the HEVC decoder configuration: the NAL type, a count of one unit, the unit's
// length and its bytes. That is 5 bytes on top of the unit.
void AppendParamSetArray(std::vector<uint8_t>* out, uint8_t type, const NalUnitView& unit) {
  out->push_back(type);
  PutBE(out, 1, 2);
  PutBE(out, static_cast<uint32_t>(unit.size), 2);
  Append(out, unit.data, unit.size);
}

uint32_t ReadBE32(const uint8_t* p) {
  // The bytes are widened to unsigned first; as plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Finds the NAL units of a frame in either byte form. The views point into `data`, which must
// outlive them. Length prefixes are tried first, and an Annex B frame seldom passes as such: 00 00
// 00 01 65 88 84 00 10 reads as a one-byte unit, after which the remaining four bytes hold no
// further unit, so the start-code path takes over and finds 65 88 84 00 10.
NalByteForm SplitNalUnits(const uint8_t* data, int32_t size, std::vector<NalUnitView>* units) {
  units->clear();
  if (data == nullptr || size <= 0) return NalByteForm::kNone;
  // Length prefixes, when they cover the frame exactly with units whose forbidden bit is 0.
  int64_t at = 0;
  // Asks for a prefix and at least one byte after it. The 64-bit arithmetic keeps a length of up
  // to 2^32 - 1 positive, so the range check below rejects it.
  while (at + 4 < size) {
    const int64_t length = ReadBE32(data + at);
    if (length < 1 || length > size - at - 4 || (data[at + 4] & 0x80) != 0) break;
    units->push_back({data + at + 4, static_cast<int32_t>(length)});
    at += 4 + length;
  }
  // Leaving the loop early, or with a few bytes over, keeps `at` below size, so reaching the end
  // exactly is the proof of this form.
  if (at == size) return NalByteForm::kLengthPrefixed;
  // Units collected from bytes that merely looked like prefixes must not mix with the Annex B
  // result.
  units->clear();
  // Annex B: leading zero bytes, then 00 00 01 or 00 00 00 01.
  int32_t zeros = 0;
  while (zeros < size && data[zeros] == 0) ++zeros;
  if (zeros < 2 || zeros == size || data[zeros] != 1) return NalByteForm::kNone;
  // Keeps exactly two zeros in front of the 01: five leading bytes 00 00 00 00 01 have four zeros,
  // so two are skipped. The offsets found below count from there, hence the added `skipped`.
  const size_t skipped = static_cast<size_t>(zeros - 2);
  for (const rtcore::H264::NaluIndex& index :
       rtcore::H264::FindNaluIndices(data + skipped, static_cast<size_t>(size) - skipped)) {
    const uint8_t* unit = data + skipped + index.payload_start_offset;
    size_t length = index.payload_size;
    // A unit never ends in a zero byte: these are trailing zeros or a 4-byte start code's first.
    while (length > 0 && unit[length - 1] == 0) --length;
    if (length > 0) units->push_back({unit, static_cast<int32_t>(length)});
  }
  return units->empty() ? NalByteForm::kNone : NalByteForm::kAnnexB;
}

// Joins units with a 4-byte big-endian length in front of each. The result can be larger than the
// Annex B input, because a 3-byte start code becomes a 4-byte length.
std::vector<uint8_t> LengthPrefixedUnits(const std::vector<NalUnitView>& units) {
  size_t total = 0;
  for (const NalUnitView& unit : units) total += 4 + static_cast<size_t>(unit.size);
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const NalUnitView& unit : units) {
    PutBE(&out, static_cast<uint32_t>(unit.size), 4);
    Append(&out, unit.data, unit.size);
  }
  return out;
}

// Copies parameter sets out of a frame and returns how many kinds were found. The first unit of a
// kind wins; a kind that is absent keeps its earlier value, so sets may arrive in separate
// packets. Empty and oversized units are passed over.
int TakeParamSets(const std::vector<NalUnitView>& units, bool hevc, VideoParamSets* sets) {
  std::vector<uint8_t>* const slots[3] = {&sets->vps, &sets->sps, &sets->pps};
  bool taken[3] = {false, false, false};
  int count = 0;
  for (const NalUnitView& unit : units) {
    if (unit.data == nullptr || unit.size < 1 || unit.size > kRtmpMaxParamSetSize) continue;
    int slot = -1;
    if (hevc) {
      // The HEVC type sits in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33
      // (SPS) and 0x44 gives 34 (PPS), which map to slots 0 to 2.
      const int type = (unit.data[0] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) slot = type - 32;
    } else {
      // The H.264 type is the low five bits: 0x67 gives 7 (SPS) and 0x68 gives 8 (PPS). Slot 0
      // stays untouched for H.264.
      const int type = unit.data[0] & 0x1F;
      if (type == rtcore::H264::kSps || type == rtcore::H264::kPps) {
        slot = type == rtcore::H264::kSps ? 1 : 2;
      }
    }
    if (slot < 0 || taken[slot]) continue;
    taken[slot] = true;
    slots[slot]->assign(unit.data, unit.data + unit.size);
    ++count;
  }
  return count;
}

// The FLV tag body with the AVC decoder configuration: key frame and AVC (0x17), packet type 0, a
// zero composition time and version 1. The 16 reserved on top of the units are exactly its fixed
// bytes.
std::vector<uint8_t> AvcSequenceHeader(const NalUnitView& sps, const NalUnitView& pps) {
  std::vector<uint8_t> body = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01};
  body.reserve(static_cast<size_t>(sps.size) + pps.size + 16);
  // Profile, constraint flags and level are bytes 1 to 3 of the SPS: 67 42 C0 1F yields 42 C0 1F.
  // A shorter SPS is filled up with zeros instead of being read past its end.
  for (int i = 1; i <= 3; ++i) body.push_back(i < sps.size ? sps.data[i] : 0);
  body.push_back(0xFF);  // 4-byte NAL lengths
  body.push_back(0xE1);  // one SPS
  PutBE(&body, static_cast<uint32_t>(sps.size), 2);
  Append(&body, sps.data, sps.size);
  body.push_back(0x01);  // one PPS
  PutBE(&body, static_cast<uint32_t>(pps.size), 2);
  Append(&body, pps.data, pps.size);
  return body;
}

std::vector<uint8_t> HevcSequenceHeader(const NalUnitView& vps, const NalUnitView& sps,
                                        const NalUnitView& pps) {
  std::vector<uint8_t> body = {
      0x1C, 0x00, 0x00, 0x00, 0x00,        // key frame, HEVC, sequence header
      0x01,                                // configurationVersion
      0x01,                                // profile space 0, tier 0, Main
      0x60, 0x00, 0x00, 0x00,              // compatibility flags
      0x90, 0x00, 0x00, 0x00, 0x00, 0x00,  // constraint indicator flags
      0x5A,                                // level 3.0
      0xF0, 0x00,                          // min spatial segmentation 0
      0xFC,                                // parallelism 0
      0xFD,                                // 4:2:0
      0xF8, 0xF8,                          // 8-bit luma and chroma
      0x00, 0x00,                          // average frame rate
      0x0F,                                // one layer, nested, 4-byte lengths
      0x03,                                // arrays
  };
  // 43 is the 28 fixed bytes above plus 5 for each of the three arrays.
  body.reserve(static_cast<size_t>(vps.size) + sps.size + pps.size + 43);
  AppendParamSetArray(&body, 0x20, vps);
  AppendParamSetArray(&body, 0x21, sps);
  AppendParamSetArray(&body, 0x22, pps);
  return body;
}

// Builds the body of a coded frame. `sei` and `data` must already carry length prefixes, and the
// SEI goes first because it belongs to the picture that follows it.
std::vector<uint8_t> VideoFrameBody(uint8_t first, int64_t cts_ms, const uint8_t* sei,
                                    int32_t sei_size, const uint8_t* data, int32_t size) {
  std::vector<uint8_t> body = {first, 0x01};
  body.reserve(5 + static_cast<size_t>(sei_size > 0 ? sei_size : 0) + size);
  // The composition time is a signed 24-bit field, and the mask keeps its two's complement form:
  // -1 is written as FF FF FF.
  PutBE(&body, static_cast<uint32_t>(cts_ms) & 0xFFFFFF, 3);
  Append(&body, sei, sei_size);
  Append(&body, data, size);
  return body;
}

// Packet type 0 marks the decoder configuration and 1 a coded frame. 0xAF is the sound header FLV
// prescribes for AAC, whatever the real rate and channel count, which the configuration carries.
std::vector<uint8_t> AacBody(uint8_t packet_type, const uint8_t* data, int32_t size) {
  std::vector<uint8_t> body = {0xAF, packet_type};
  body.reserve(2 + static_cast<size_t>(size > 0 ? size : 0));
  Append(&body, data, size);
  return body;
}

// Wraps user data in a length-prefixed H.264 SEI unit. The one-byte NAL header 0x06 makes it unfit
// for H.265.
std::vector<uint8_t> SeiNalUnit(const uint8_t* data, int32_t size, bool g_delay) {
  std::vector<uint8_t> rbsp = {0x05};  // user data unregistered
  int32_t payload = size + static_cast<int32_t>(kSeiUuidSize);
  // The size is coded as a run of FF bytes, each worth 255, and a final smaller byte: 300 bytes of
  // data and the UUID make 316, written FF 3D. Exactly 255 needs a closing 00, hence >= in the
  // loop.
  for (; payload >= 255; payload -= 255) rbsp.push_back(0xFF);
  rbsp.push_back(static_cast<uint8_t>(payload));
  const uint8_t* uuid = g_delay ? kSeiUuidGDelay : kSeiUuid;
  rbsp.insert(rbsp.end(), uuid, uuid + kSeiUuidSize);
  Append(&rbsp, data, size);
  rbsp.push_back(0x80);  // trailing bits
  // Escaped: user data with 00 00 0x would otherwise read as a start code or end the unit.
  rtc::Buffer escaped;
  // Inserts 03 after two zeros where needed, so 00 00 01 becomes 00 00 03 01. The length below is
  // therefore taken after escaping, plus one for the NAL header.
  rtcore::H264::WriteRbsp(rbsp.data(), rbsp.size(), &escaped);
  std::vector<uint8_t> nal;
  nal.reserve(kMaxSeiNalSize);
  PutBE(&nal, static_cast<uint32_t>(escaped.size() + 1), 4);
  nal.push_back(0x06);
  nal.insert(nal.end(), escaped.data(), escaped.data() + escaped.size());
  return nal;
}

// The log calls take no client, and ClientLog uses no pusher state, so several pushers can install
// it. `interrupt_` holds this object's address, which must stay valid while a client uses it.
RtmpPusher::RtmpPusher() {
  RTMP_LogSetLevel(kRtmpLogAll);
  RTMP_LogSetCallback(&ClientLog);
  interrupt_.callback = &RtmpPusher::Interrupt;
  interrupt_.stopped = [](void* user) { return static_cast<RtmpPusher*>(user)->Stopped() ? 1 : 0; };
  interrupt_.user = this;
}

RtmpPusher::~RtmpPusher() { Disconnect(); }

int RtmpPusher::Interrupt(void* user) { return static_cast<RtmpPusher*>(user)->CheckInterrupt(); }

// Returns 1 to make the client give up. The stop is tested first, so a stopped pusher does not
// report a timeout; without a running timer a stop is the one reason to end. An elapsed time equal
// to the limit still passes.
int RtmpPusher::CheckInterrupt() {
  if (Stopped()) {
    PUSHER_LOG(rtc::kLogDebug, "RtmpPusher rtmp stop");
    return 1;
  }
  if (!timing_) return 0;
  const int32_t limit = current_timeout_ms_;
  if (rtc::MonotonicMillis() - last_activity_ms_ <= limit) return 0;
  // Set before the callback runs, so the owner already sees IsTimeout() as true inside it.
  timed_out_ = true;
  if (on_timeout_ != nullptr) on_timeout_(limit, user_);
  PUSHER_LOG(rtc::kLogDebug, "RtmpPusher rtmp timeout");
  return 1;
}

// Starts a fresh time limit and forgets an earlier timeout. `timing_` comes last, when the limit
// and the start time are in place.
void RtmpPusher::StartTiming(int32_t timeout_ms) {
  current_timeout_ms_ = timeout_ms;
  last_activity_ms_ = rtc::MonotonicMillis();
  timed_out_ = false;
  timing_ = true;
}

// Releases the client without setting `stop_`, unlike Disconnect, because Connect calls this and
// then goes on with a new client. The flag drops before the client is closed.
void RtmpPusher::FreeClient() {
  if (!client_) return;
  has_client_ = false;
  RTMP_Close(client_.get());
  RTMP_Free(std::move(client_));
}

// Runs client set-up, URL parsing, connection and stream creation in turn, with a separate result
// code for each of the last three stages. A failure there frees the client and stops the timer.
// The callback and texts are stored for Reconnect.
int32_t RtmpPusher::Connect(const char* url, RtmpTimeoutCallback on_timeout, void* user,
                            const char* flash_version) {
  // Disconnect leaves this set, and CheckInterrupt would then end the new attempt at once.
  stop_ = false;
  on_timeout_ = on_timeout;
  user_ = user;
  if (url == nullptr || strlen(url) < kMinUrlLength) return kRtmpConnectBadUrl;
  PUSHER_LOG(rtc::kLogDebug, "connect %s start", rtc::LoggableUrl(url).c_str());
  url_ = url;
  flash_version_ = flash_version != nullptr ? flash_version : "";
  // Drops a client left from an earlier call, so Connect may be repeated without Disconnect.
  FreeClient();
  client_ = RTMP_NewClient();
  if (!client_) return kRtmpConnectBadUrl;
  has_client_ = true;
  RTMP_SetDefaults(client_.get());
  PUSHER_LOG(rtc::kLogDebug, "connect done %d", 0);
  // Started once: the stages below share this single limit rather than getting one each.
  StartTiming(kConnectTimeoutMs);
  RTMP_SetSendTimeout(send_timeout_ms_);
  RTMP_SetInterruptCallback(client_.get(), interrupt_);
  if (!RTMP_ApplyUrl(client_.get(), url_.c_str())) {
    timing_ = false;
    FreeClient();
    PUSHER_LOG(rtc::kLogError, "set up url error %d", kRtmpConnectSetupUrlFailed);
    return kRtmpConnectSetupUrlFailed;
  }
  PUSHER_LOG(rtc::kLogDebug, "after set up url %d", 0);
  RTMP_MarkPublisher(client_.get());
  client_->link.timeout = kClientReceiveTimeoutS;
  // Assigned after the URL is applied, so the caller's value, even an empty one, is the one that
  // stands.
  client_->link.flash_ver = flash_version_;
  PUSHER_LOG(rtc::kLogDebug, "before connect %d", 0);
  if (!RTMP_ResolveAndConnect(client_.get(), nullptr)) {
    FreeClient();
    timing_ = false;
    PUSHER_LOG(rtc::kLogError, "connect error %d", kRtmpConnectFailed);
    return kRtmpConnectFailed;
  }
  PUSHER_LOG(rtc::kLogDebug, "before connect stream %d", 0);
  if (!RTMP_AwaitPublishing(client_.get(), kConnectStreamSeek)) {
    FreeClient();
    timing_ = false;
    PUSHER_LOG(rtc::kLogError, "connect stream error %d", kRtmpConnectStreamFailed);
    return kRtmpConnectStreamFailed;
  }
  // A new connection has received no headers yet. Clearing the flag is enough to resend the video
  // header, even if the parameter sets equal those in `sent_param_sets_`.
  param_sets_sent_ = false;
  aac_config_sent_ = false;
  timing_ = false;
  current_timeout_ms_ = send_timeout_ms_;
  PUSHER_LOG(rtc::kLogDebug, "connect done %d", 0);
  return kRtmpConnectOk;
}

// Tells whether a socket is held, not whether the other side still answers.
bool RtmpPusher::IsConnected() { return client_ && RTMP_HasSocket(client_.get()); }

// Sends one message and restarts the time limit for it, so IsTimeout() afterwards speaks of the
// latest attempt. The body is copied into the message.
bool RtmpPusher::SendMessage(uint8_t type, int64_t timestamp, const std::vector<uint8_t>& body) {
  if (!IsConnected()) return false;
  StartTiming(send_timeout_ms_);
  RTMP_Message msg;
  // The size is tested before it is narrowed to 32 bits for the allocation.
  if (body.size() > kRtmpMaxBodySize ||
      !RTMP_AllocMessage(&msg, static_cast<uint32_t>(body.size()))) {
    PUSHER_LOG(rtc::kLogError, "message of %zu bytes not sent", body.size());
    return false;
  }
  memcpy(msg.body(), body.data(), body.size());
  msg.channel = kMediaChannel;
  msg.header_type = kRtmpHeaderLarge;
  msg.type = type;
  // Keeps 31 bits, so the time starts again at 0 after 2^31 ms, about 24.8 days.
  msg.timestamp = static_cast<uint32_t>(timestamp & 0x7FFFFFFF);
  msg.stream_id = client_->stream_id;
  return RTMP_SendPacket(client_.get(), &msg, false);
}

// Gives 1 for a sent frame or stored parameter sets, 0 for a failed send and kRtmpSendDropped for
// input that was not sent on.
int32_t RtmpPusher::SendH264Data(const uint8_t* data, int32_t size, int32_t frame_type,
                                 int64_t dts_ms, int64_t cts_ms, bool param_sets_changed) {
  return SendVideo(false, data, size, frame_type, dts_ms, cts_ms, param_sets_changed);
}

int32_t RtmpPusher::SendH265Data(const uint8_t* data, int32_t size, int32_t frame_type,
                                 int64_t dts_ms, int64_t cts_ms, bool param_sets_changed) {
  return SendVideo(true, data, size, frame_type, dts_ms, cts_ms, param_sets_changed);
}

// `format` may use one int; a format without a conversion ignores `value`. The run of drops ends
// when SendVideo gets a frame through, after which the next drop is logged again.
int32_t RtmpPusher::DropVideo(const char* format, int32_t value) {
  // Every frame of a stream without parameter sets comes here: say it once per run.
  if (!drop_logged_) PUSHER_LOG(rtc::kLogError, format, value);
  drop_logged_ = true;
  return kRtmpSendDropped;
}

// The views borrow from `param_sets_` and are used up while the body is built. VPS goes into the
// H.265 form alone.
bool RtmpPusher::SendVideoSequenceHeader(bool hevc) {
  auto view = [](const std::vector<uint8_t>& unit) {
    return NalUnitView{unit.data(), static_cast<int32_t>(unit.size())};
  };
  const VideoParamSets& p = param_sets_;
  return SendMessage(kRtmpMsgVideo, 0,
                     hevc ? HevcSequenceHeader(view(p.vps), view(p.sps), view(p.pps))
                          : AvcSequenceHeader(view(p.sps), view(p.pps)));
}

// Stores parameter sets, checks the frame, sends a sequence header ahead of a key frame when one
// is due, then sends the frame itself. Frames are refused until a header has gone out on this
// connection.
int32_t RtmpPusher::SendVideo(bool hevc, const uint8_t* data, int32_t size, int32_t frame_type,
                              int64_t dts_ms, int64_t cts_ms, bool param_sets_changed) {
  std::vector<NalUnitView> units;
  const NalByteForm form = SplitNalUnits(data, size, &units);
  if (frame_type == kRtmpFrameParamSets) {
    // Kept, and sent as the sequence header in front of the next key frame.
    if (TakeParamSets(units, hevc, &param_sets_) == 0) {
      return DropVideo("parameter-set packet of %d bytes holds no parameter set", size);
    }
    // Remembers the caller's change notice until a header has really been sent, since this packet
    // itself sends nothing.
    header_due_ = header_due_ || param_sets_changed;
    return 1;
  }
  if (frame_type != kRtmpFrameInter && frame_type != kRtmpFrameKey) {
    return DropVideo("video packet of kind %d is neither a frame nor parameter sets", frame_type);
  }
  if (data == nullptr || size < kMinVideoSize) {
    return DropVideo(hevc ? "send h265 error, data is null or data len is less than %d"
                          : "send h264 error, data is null or data len is less than %d",
                     kMinVideoSize);
  }
  if (form == NalByteForm::kNone) {
    return DropVideo("video frame of %d bytes has neither length prefixes nor start codes", size);
  }
  const bool key = frame_type == kRtmpFrameKey;
  if (key) {
    // The count does not matter here: a key frame without sets of its own relies on those kept
    // from earlier packets.
    TakeParamSets(units, hevc, &param_sets_);
    // Without parameter sets the key frame cannot start a decoder.
    if (hevc && param_sets_.vps.empty()) return DropVideo("vps len error, len=%d", 0);
    if (param_sets_.sps.empty()) return DropVideo("sps len error, len=%d", 0);
    if (param_sets_.pps.empty()) return DropVideo("pps len error, len=%d", 0);
    // A header is due on a new connection, on the caller's notice, on one left from a
    // parameter-set packet, or when the bytes differ from those last sent.
    if (!param_sets_sent_ || param_sets_changed || header_due_ || param_sets_ != sent_param_sets_) {
      // A failed header does not stop the frame: the next key frame tries it again.
      if (SendVideoSequenceHeader(hevc)) {
        param_sets_sent_ = true;
        sent_param_sets_ = param_sets_;
        header_due_ = false;
      }
    }
  } else if (!param_sets_sent_) {
    return DropVideo("without send m_ppsSpsSend, ignore current video packet", 0);
  }
  // FLV carries length-prefixed units.
  std::vector<uint8_t> converted;
  if (form == NalByteForm::kAnnexB) {
    converted = LengthPrefixedUnits(units);
    data = converted.data();
    size = static_cast<int32_t>(converted.size());
  }
  uint8_t first;
  std::vector<uint8_t> sei;
  if (hevc) {
    // H.265 frames carry no SEI, but each one uses up a due repeat.
    TakeSei(true);
    // The high half is the frame kind, 1 for key and 2 for inter; the low half is the codec, 12
    // for HEVC and 7 for AVC below.
    first = key ? 0x1C : 0x2C;
  } else {
    sei = TakeSei(key);
    first = key ? 0x17 : 0x27;
  }
  const bool sent = SendMessage(
      kRtmpMsgVideo, dts_ms,
      VideoFrameBody(first, cts_ms, sei.data(), static_cast<int32_t>(sei.size()), data, size));
  if (sent) drop_logged_ = false;
  return sent ? 1 : 0;
}

bool RtmpPusher::SendAacConfig(const uint8_t* data, int32_t size, int64_t pts_ms) {
  return SendMessage(kRtmpMsgAudio, pts_ms, AacBody(0x00, data, size));
}

// Gives 0 when a send fails. Empty input and a missing connection return 1 although nothing is
// sent.
int32_t RtmpPusher::SendAacData(const uint8_t* data, int32_t size, int32_t frame_type,
                                int64_t pts_ms) {
  if (data == nullptr || size <= 0) {
    PUSHER_LOG(rtc::kLogError, "audio data send data len error");
    return 1;
  }
  if (!IsConnected()) return 1;
  if (frame_type == kRtmpFrameAudioConfig) {
    // The latest configuration is kept for every later connection.
    if (size <= kRtmpMaxAacConfigSize) aac_config_.assign(data, data + size);
    if (!SendAacConfig(data, size, pts_ms)) return 0;
    aac_config_sent_ = true;
    return 1;
  }
  // After a reconnect the stored configuration goes ahead of the first frame. If that fails, the
  // frame is tried anyway and the next one repeats the configuration.
  if (!aac_config_sent_ && !aac_config_.empty() &&
      SendAacConfig(aac_config_.data(), static_cast<int32_t>(aac_config_.size()), pts_ms)) {
    aac_config_sent_ = true;
  }
  return SendMessage(kRtmpMsgAudio, pts_ms, AacBody(0x01, data, size)) ? 1 : 0;
}

int32_t RtmpPusher::SendMetaData(double fps, double width, double height, double video_rate,
                                 double audio_rate) {
  if (!client_) return 0;
  char buffer[512];
  char* const end = buffer + sizeof(buffer);
  char* p = AMF_EncodeString(buffer, end, AmfTextOf("@setDataFrame"));
  p = AMF_EncodeString(p, end, AmfTextOf("onMetaData"));
  if (p != nullptr && p < end) *p++ = 0x03;  // object
  const std::pair<const char*, double> fields[] = {{"fps", fps},
                                                   {"width", width},
                                                   {"height", height},
                                                   {"videodatarate", video_rate},
                                                   {"audiodatarate", audio_rate},
                                                   {"videocodecid", 7}};
  for (const auto& [name, value] : fields) {
    p = AMF_EncodeNamedNumber(p, end, AmfTextOf(name), value);
  }
  // The object end takes three bytes, an empty name (00 00) and marker 09, so that much room must
  // be left in the buffer.
  if (p == nullptr || end - p < 3) return 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = 0x09;  // object end
  return SendMessage(kRtmpMsgInfo, 0, std::vector<uint8_t>(buffer, p)) ? 1 : 0;
}

// Does nothing while a socket is held. It also works after Disconnect, which keeps the URL and the
// callback.
int32_t RtmpPusher::Reconnect() {
  if (IsConnected()) return 0;
  // Connect assigns the members from the pointers it gets, so it is handed copies instead of the
  // members' own text.
  const std::string url = url_;
  const std::string flash_version = flash_version_;
  return Connect(url.c_str(), on_timeout_, user_, flash_version.c_str());
}

// May be called repeatedly or without a client. `stop_` is raised before closing, so that
// CheckInterrupt cuts short a wait during the close, and again below for the case without a
// client.
void RtmpPusher::Disconnect() {
  PUSHER_LOG(rtc::kLogInfo, "RtmpPusher Disconnect");
  if (client_) {
    stop_ = true;
    has_client_ = false;
    RTMP_Close(client_.get());
    PUSHER_LOG(rtc::kLogInfo, "RtmpPusher RTMP_Close");
    RTMP_Free(std::move(client_));
    PUSHER_LOG(rtc::kLogInfo, "RtmpPusher RTMP_Free");
  }
  last_activity_ms_ = rtc::MonotonicMillis();
  timed_out_ = false;
  stop_ = true;
  timing_ = false;
}

// SendMessage picks the value up with its next timer; RTMP_SetSendTimeout gets it at the next
// Connect.
void RtmpPusher::SetSendTimeout(int32_t ms) { send_timeout_ms_ = ms; }

// Raises a flag and leaves the client in place; Disconnect or the next Connect frees it.
void RtmpPusher::Stop() { stop_ = true; }

// Connect resets `stop_` but leaves this flag as it is.
void RtmpPusher::Abort() { aborted_ = true; }

bool RtmpPusher::IsTimeout() { return timed_out_; }

// Replaces the pending SEI, including repeats still left. `repeat` is the total number of frames
// that use it, and the delay counts from this call. Null data leaves the current SEI in place and
// returns 0; a size out of range returns -1.
int32_t RtmpPusher::SetSei(const uint8_t* data, int32_t size, int32_t repeat, int32_t delay_ms,
                           bool key_frame_only, bool g_delay, RtmpSeiCallback on_first_sent,
                           void* user) {
  if (data == nullptr) return 0;
  if (size < 1 || size > kRtmpMaxSeiSize) {
    PUSHER_LOG(rtc::kLogWarning,
               "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[%d] > 4000, "
               "so we drop this sei now.",
               size);
    return -1;
  }
  // Built before the lock is taken, so a sender in TakeSei does not wait for the escaping.
  std::vector<uint8_t> nal = SeiNalUnit(data, size, g_delay);
  std::lock_guard<std::mutex> lock(sei_lock_);
  sei_ = std::move(nal);
  sei_set_ms_ = rtc::MonotonicMillis();
  sei_repeat_ = repeat;
  sei_delay_ms_ = delay_ms;
  sei_key_frame_only_ = key_frame_only;
  sei_callback_ = on_first_sent;
  sei_user_ = user;
  sei_sent_ = 0;
  return 0;
}

// Returns the SEI for the next frame, or nothing while none is set, the delay runs, the repeats
// are used up or a key frame is required. A repeat counts as used when taken, even if the frame
// then fails to send.
std::vector<uint8_t> RtmpPusher::TakeSei(bool key_frame) {
  std::vector<uint8_t> sei;
  RtmpSeiCallback callback = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(sei_lock_);
    if (sei_.empty() || rtc::MonotonicMillis() - sei_set_ms_ < sei_delay_ms_ || sei_repeat_ <= 0 ||
        (sei_key_frame_only_ && !key_frame)) {
      return sei;
    }
    --sei_repeat_;
    sei = sei_;
    // The notice is given when the SEI is first taken, which is before its frame is sent.
    if (sei_sent_ == 0) {
      callback = sei_callback_;
      user = sei_user_;
    }
    ++sei_sent_;
  }
  // Outside the lock: the owner's notice may set a new SEI.
  if (callback != nullptr) callback(user);
  return sei;
}

int32_t RtmpPusher::GetAvgQueuedBytes() { return has_client() ? RTMP_GetAvgQueuedBytes() : 0; }
int32_t RtmpPusher::GetAvgSendTime() { return has_client() ? RTMP_GetAvgSendTime() : 0; }
int32_t RtmpPusher::GetSendBufferSize() { return has_client() ? RTMP_GetSendBufferSize() : 0; }
// -1 means there is no client, as 0 is a valid count of delivered bytes.
int64_t RtmpPusher::GetDeliveredBytes() { return has_client() ? RTMP_GetDeliveredBytes() : -1; }

}  // namespace avcore
