/*
 * Converts session and track records to and from nested TLV items and renders them as log text. A
 * track is encoded into a writer of its own, whose finished bytes become one item of the parent;
 * decoding opens a new reader over that item. Some values decide which others exist: the rate info
 * names the audio codec, and the transport config switches FEC, RTX and RED. Both directions
 * consult them through the same two parsers, so a change to a gate has to be made on both sides.
 */
#include "netsdk/signaling/nubo/mini_sdp.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "netsdk/signaling/nubo/tlv_reader.h"
#include "netsdk/signaling/nubo/tlv_util.h"
#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {
namespace {

// The cast to unsigned keeps bytes from 0x80 up from turning negative where char is signed. There
// is no range check here or in the two helpers below, so callers test the size first.
uint8_t Byte(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }
// Big-endian: the bytes 01 F4 give 500.
uint16_t Be16(const std::string& s, size_t i) {
  return static_cast<uint16_t>((Byte(s, i) << 8) | Byte(s, i + 1));
}
uint32_t Be32(const std::string& s, size_t i) {
  // The high half is widened before the shift, since shifting a promoted int left by 16 could
  // overflow it.
  return (static_cast<uint32_t>(Be16(s, i)) << 16) | Be16(s, i + 2);
}

void EncodeSessionDetail(const SessionDetail& d, TLVWriter* w) {
  PutString(w, 1, d.detail);
  w->PutU8(2, d.tag2);
  PutString(w, 3, d.tag3);
  PutString(w, 4, d.tag4);
  PutString(w, 5, d.tag5);
  PutString(w, 6, d.tag6);
}

void EncodeAudioTrack(const MiniSdpAudioTrack& t, TLVWriter* w) {
  w->PutU8(14, t.active);
  w->PutU8(1, t.payload_type);
  PutString(w, 2, t.msid);
  w->PutU32(3, t.ssrc);
  PutString(w, 4, t.rate_info);
  PutString(w, 12, t.audio_bitrates);
  // The codec comes from the rate info, not from a field of its own. A rate info shorter than 6
  // bytes gives codec 0, and then neither codec config is written.
  const uint8_t codec = ParseRateInfo(t.rate_info).codec;
  if (codec == kAudioCodecAac) PutString(w, 5, t.aac_config);
  if (codec == kAudioCodecOpus) PutString(w, 6, t.opus_config);
  PutString(w, 7, t.transport_config);
  // The FEC, RTX and RED values are written only if the transport config announces them; filling
  // in t.rtx alone has no effect.
  const TransportConfig tc = ParseTransportConfig(t.transport_config);
  if (tc.fec) {
    PutString(w, 8, t.fec_algorithms);
    PutString(w, 10, t.fec_transport);
  }
  if (tc.rtx) PutString(w, 9, t.rtx);
  if (tc.red) PutString(w, 11, t.red);
}

void EncodeVideoTrack(const MiniSdpVideoTrack& t, TLVWriter* w) {
  w->PutU8(18, t.active);
  w->PutU8(1, t.payload_type);
  PutString(w, 2, t.msid);
  w->PutU32(3, t.ssrc);
  w->PutU8(4, t.codec);
  PutString(w, 5, t.transport_config);
  const TransportConfig tc = ParseTransportConfig(t.transport_config);
  if (tc.fec) {
    PutString(w, 6, t.fec_algorithms);
    PutString(w, 11, t.fec_transport);
  }
  if (tc.rtx) PutString(w, 7, t.rtx);
  if (tc.red) PutString(w, 12, t.red);
  // Parameter sets are written for codecs 1 and 2 but not for 3, and the VPS for H.265 alone.
  if (t.codec == kVideoCodecH264 || t.codec == kVideoCodecH265) {
    PutString(w, 8, t.sps);
    PutString(w, 9, t.pps);
  }
  if (t.codec == kVideoCodecH265) PutString(w, 10, t.vps);
  // One tag-13 item per msid: a list is expressed by repeating the tag, not by a count.
  for (const std::string& msid : t.correlative_msids) PutString(w, 13, msid);
  // Seven bytes are one priority/type byte and three 16-bit rates; anything shorter is left out.
  if (t.msid_info.size() >= 7) PutString(w, 14, t.msid_info);
  if (t.tag16.size() >= 5) PutString(w, 16, t.tag16);
  w->PutU8(15, t.ltr);
  w->PutU8(19, t.rcc);
}

MiniSdpAudioTrack DecodeAudioTrack(const std::string& item) {
  TLVReader r(reinterpret_cast<const uint8_t*>(item.data()), item.size(), false);
  MiniSdpAudioTrack t;
  // Marks the track as received, which also lets EncodeMiniSdp write it again.
  t.present = 1;
  bool active = false;
  // The field is a uint8_t, so the flag passes through a local bool and ends up as exactly 0 or 1.
  if (r.GetBool(14, &active) == kTlvFound) t.active = active ? 1 : 0;
  r.GetU8(1, &t.payload_type);
  t.msid = r.GetString(2);
  r.GetU32(3, &t.ssrc);
  t.rate_info = r.GetString(4);
  t.audio_bitrates = r.GetString(12);
  // Tag 4 has to be read before this point, because its codec decides whether tag 5 or tag 6 is
  // looked at.
  const uint8_t codec = ParseRateInfo(t.rate_info).codec;
  if (codec == kAudioCodecAac) t.aac_config = r.GetString(5);
  if (codec == kAudioCodecOpus) t.opus_config = r.GetString(6);
  t.transport_config = r.GetString(7);
  // As in the encoder, the transport config is the gate: FEC, RTX or RED items that it does not
  // announce are ignored even if they are in the data.
  const TransportConfig tc = ParseTransportConfig(t.transport_config);
  if (tc.fec) {
    t.fec_algorithms = r.GetString(8);
    t.fec_transport = r.GetString(10);
  }
  if (tc.rtx) t.rtx = r.GetString(9);
  if (tc.red) t.red = r.GetString(11);
  return t;
}

MiniSdpVideoTrack DecodeVideoTrack(const std::string& item) {
  TLVReader r(reinterpret_cast<const uint8_t*>(item.data()), item.size(), false);
  MiniSdpVideoTrack t;
  t.present = 1;
  // Shared by tags 18 and 19. It is used only after kTlvFound, so the value of the first cannot
  // leak into the second.
  bool flag = false;
  if (r.GetBool(18, &flag) == kTlvFound) t.active = flag ? 1 : 0;
  r.GetU8(1, &t.payload_type);
  t.msid = r.GetString(2);
  r.GetU32(3, &t.ssrc);
  r.GetU8(4, &t.codec);
  t.transport_config = r.GetString(5);
  const TransportConfig tc = ParseTransportConfig(t.transport_config);
  if (tc.fec) {
    t.fec_algorithms = r.GetString(6);
    t.fec_transport = r.GetString(11);
  }
  if (tc.rtx) t.rtx = r.GetString(7);
  if (tc.red) t.red = r.GetString(12);
  // Read whatever the codec is, unlike the VPS below, which depends on tag 4 having been read.
  t.sps = r.GetString(8);
  t.pps = r.GetString(9);
  if (t.codec == kVideoCodecH265) t.vps = r.GetString(10);
  // The correlative msids are the track's own tag-13 items.
  t.correlative_msids = GetStringList(r, 13, true);
  t.msid_info = r.GetString(14);
  r.GetU8(15, &t.ltr);
  if (r.GetBool(19, &flag) == kTlvFound) t.rcc = flag ? 1 : 0;
  return t;
}

// Appends one formatted piece, produced in a 1024-byte scratch buffer.
void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char scratch[1024];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(scratch, sizeof(scratch), format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, or a negative value on error.
  // Testing n > 0 first matters, as a negative n would turn into a huge size in the cast. A text
  // of 1500 characters is cut to 1023, the buffer less its terminator.
  if (n > 0)
    out->append(scratch, static_cast<size_t>(n) < sizeof(scratch) ? n : sizeof(scratch) - 1);
}

// Numbers to print when the FEC transport or RED value is too short to read. They reach the log
// text only, never an encoded item.
struct FecDefaults {
  int type, pt;
  uint32_t prime_ssrc, fec_ssrc;
  int red_type, red_pt;
};

// Shared by audio and video, which differ only in the defaults passed in. The pieces appear only
// for features that the transport config switches on.
void AppendTransportExtras(std::string* out, const TransportConfig& tc, const std::string& rtx,
                           const std::string& fec_algorithms, const std::string& fec_transport,
                           const std::string& red, const FecDefaults& d) {
  if (tc.rtx) {
    // A short RTX value shows as zeros.
    const bool full = rtx.size() >= 6;
    // Six bytes: payload type, associated payload type and a 32-bit SSRC from offset 2.
    Append(out, ", RTX: { pt:%d apt:%d ssrc:%u }", full ? Byte(rtx, 0) : 0, full ? Byte(rtx, 1) : 0,
           full ? Be32(rtx, 2) : 0u);
  }
  if (tc.fec) {
    Append(out, ". FEC: { Alg: ");
    static const char* const kAlgorithms[] = {"xor, ", "rs, ", "qiv, "};
    for (int alg = 1; alg <= 3; ++alg) {
      // The value is a set of bytes numbered 1 to 3, searched one number at a time. The output
      // order is therefore fixed: the bytes 3, 1 print as "xor, qiv, ".
      if (fec_algorithms.find(static_cast<char>(alg)) != std::string::npos) {
        Append(out, "%s", kAlgorithms[alg - 1]);
      }
    }
    // Ten bytes: type, payload type, then two 32-bit SSRCs at offsets 2 and 6.
    if (fec_transport.size() >= 10) {
      Append(out, "Trans: type:%d, pt:%d, prime_ssrc:%u, fec_ssrc:%u }", Byte(fec_transport, 0),
             Byte(fec_transport, 1), Be32(fec_transport, 2), Be32(fec_transport, 6));
    } else {
      Append(out, "Trans: type:%d, pt:%d, prime_ssrc:%u, fec_ssrc:%u }", d.type, d.pt, d.prime_ssrc,
             d.fec_ssrc);
    }
  }
  if (tc.red) {
    const bool full = red.size() >= 2;
    Append(out, ", RED: { type:%d pt:%d }", full ? Byte(red, 0) : d.red_type,
           full ? Byte(red, 1) : d.red_pt);
  }
}

}  // namespace

TransportConfig ParseTransportConfig(const std::string& value) {
  TransportConfig tc;
  if (value.size() < 2) return tc;
  // Four two-bit fields from the top down. 0x55 is 01 01 01 01, so direction, nack, rtx and fec
  // are all 1; callers treat any non-zero rtx or fec as on.
  const uint8_t b = Byte(value, 0);
  tc.direction = b >> 6;
  tc.nack = (b >> 4) & 3;
  tc.rtx = (b >> 2) & 3;
  tc.fec = b & 3;
  // True when either of the top two bits of the second byte is set: 0x40 and 0x80 are on, 0x3F is
  // off.
  tc.red = Byte(value, 1) >= 0x40;
  return tc;
}

RateInfo ParseRateInfo(const std::string& value) {
  RateInfo info;
  if (value.size() < 6) return info;
  // One codec byte, a 32-bit big-endian rate and a channel byte. For example, 02 00 00 BB 80 02
  // reads as Opus, 48000 Hz, 2 channels.
  info.codec = Byte(value, 0);
  info.sample_rate = Be32(value, 1);
  info.channels = Byte(value, 5);
  return info;
}

void EncodeSessionInfo(const SessionInfo& s, TLVWriter* w) {
  w->PutU8(1, s.version);
  // One (type, id) pair takes two bytes, so a shorter value holds no pair and is left out.
  if (s.rtp_extensions.size() >= 2) PutString(w, 2, s.rtp_extensions);
  TLVWriter detail;
  EncodeSessionDetail(s.detail, &detail);
  // The detail item is written even if its strings are empty, as its tag 2 is put unconditionally.
  w->PutBytes(3, detail.data(), detail.size());
  PutString(w, 4, s.flags);
  if (s.tag5.size() >= 5) PutString(w, 5, s.tag5);
  w->PutU8(6, s.tag6);
}

bool DecodeSessionInfo(SessionInfo* s, const uint8_t* data, size_t size) {
  TLVReader r(data, size, false);
  // Set before anything is read, so it tells that a session part was there, not that it held
  // items. PutRequestExtension tests the same flag when it writes a session.
  s->present = 1;
  r.GetU8(1, &s->version);
  s->rtp_extensions = r.GetString(2);
  // Held in a local so that the bytes outlive the nested reader opened on them.
  const std::string detail = r.GetString(3);
  TLVReader d(reinterpret_cast<const uint8_t*>(detail.data()), detail.size(), false);
  s->detail.detail = d.GetString(1);
  d.GetU8(2, &s->detail.tag2);
  s->detail.tag3 = d.GetString(3);
  s->detail.tag4 = d.GetString(4);
  s->detail.tag5 = d.GetString(5);
  s->detail.tag6 = d.GetString(6);
  s->flags = r.GetString(4);
  s->tag5 = r.GetString(5);
  r.GetU8(6, &s->tag6);
  return true;
}

void EncodeMiniSdp(const MiniSdp& sdp, TLVWriter* w) {
  for (const MiniSdpAudioTrack& t : sdp.audio_tracks) {
    if (!t.present) continue;
    // A fresh writer for each track keeps its tags apart from the parent's, where 2 and 3 mean an
    // audio or a video track.
    TLVWriter item;
    EncodeAudioTrack(t, &item);
    w->PutBytes(2, item.data(), item.size());
  }
  for (const MiniSdpVideoTrack& t : sdp.video_tracks) {
    if (!t.present) continue;
    TLVWriter item;
    EncodeVideoTrack(t, &item);
    w->PutBytes(3, item.data(), item.size());
  }
}

// Tracks are appended and the lists are not cleared, so a record that is already filled grows.
// Without tag 1 the session part stays as it was.
void DecodeMiniSdp(MiniSdp* sdp, const uint8_t* data, size_t size) {
  TLVReader r(data, size, false);
  rtc::BufferT<uint8_t> session;
  if (r.GetBytes(1, &session) == kTlvFound) {
    DecodeSessionInfo(&sdp->session, session.data(), session.size());
  }
  for (const std::string& item : GetStringList(r, 2, false)) {
    sdp->audio_tracks.push_back(DecodeAudioTrack(item));
  }
  for (const std::string& item : GetStringList(r, 3, false)) {
    sdp->video_tracks.push_back(DecodeVideoTrack(item));
  }
}

std::string MiniSdpToString(const MiniSdp& sdp) {
  std::string out;
  const std::string& ext = sdp.session.rtp_extensions;
  Append(&out, "mini_sdp:{ ");
  Append(&out, "sdp_version:%d rtp_ext: { num:%zu ", sdp.session.version, ext.size() / 2);
  // Writing the bound as i + 1 < size avoids the unsigned wraparound of size - 1 on an empty value
  // and skips an odd last byte: 5 bytes print 2 pairs.
  for (size_t i = 0; i + 1 < ext.size(); i += 2) {
    Append(&out, " |%d:%d|", Byte(ext, i), Byte(ext, i + 1));
  }
  Append(&out, " } ");
  static const FecDefaults kAudioDefaults = {2, 98, 333, 334, 1, 96};
  static const FecDefaults kVideoDefaults = {2, 96, 666, 667, 1, 98};
  for (size_t i = 0; i < sdp.audio_tracks.size(); ++i) {
    const MiniSdpAudioTrack& t = sdp.audio_tracks[i];
    const RateInfo rate = ParseRateInfo(t.rate_info);
    const TransportConfig tc = ParseTransportConfig(t.transport_config);
    Append(&out, "AUDIO[%d]: { ", static_cast<int>(i));
    // Printing the msid with %s stops at its first zero byte. A very long msid also pushes the
    // fields after it out of the scratch buffer, as they belong to the same piece.
    Append(&out, "active:%d, pt:%d, ssrc:%u, msid:%s, sample_rate:%d, channle:%d", t.active,
           t.payload_type, t.ssrc, t.msid.c_str(), static_cast<int>(rate.sample_rate),
           rate.channels);
    if (rate.codec == kAudioCodecOpus) {
      const uint8_t config = t.opus_config.empty() ? 0 : Byte(t.opus_config, 0);
      // Two two-bit fields that count as on only when equal to 1: 0x50 is 01 01 0000 and prints 1
      // for both, while 0x80 prints 0 for both.
      Append(&out, ", codec:opus, opus_config: use_inband_fec:%d use_dtx:%d", (config >> 6) == 1,
             ((config >> 4) & 3) == 1);
    } else {
      const char* name = rate.codec == kAudioCodecG722   ? "g722"
                         : rate.codec == kAudioCodecPcma ? "PCMA"
                                                         : "aac";
      Append(&out, ", codec:%s, aac_config len:%u", name,
             static_cast<unsigned>(t.aac_config.size()));
    }
    Append(&out, ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d red:%d }", tc.direction,
           tc.nack, tc.rtx, tc.fec, tc.red ? 1 : 0);
    AppendTransportExtras(&out, tc, t.rtx, t.fec_algorithms, t.fec_transport, t.red,
                          kAudioDefaults);
    if (t.audio_bitrates.size() >= 6) {
      Append(&out, ", abps:{ max:%d min:%d avg:%d}", Be16(t.audio_bitrates, 0),
             Be16(t.audio_bitrates, 2), Be16(t.audio_bitrates, 4));
    }
    Append(&out, "} ");
  }
  static const char* const kVideoCodecs[] = {"UNKNOWN", "H264", "H265", "H264_SCC"};
  for (size_t i = 0; i < sdp.video_tracks.size(); ++i) {
    const MiniSdpVideoTrack& t = sdp.video_tracks[i];
    const TransportConfig tc = ParseTransportConfig(t.transport_config);
    Append(&out, "VIDEO[%d]: { ", static_cast<int>(i));
    Append(&out, "active:%d, pt:%d, ssrc:%u, msid:%s", t.active, t.payload_type, t.ssrc,
           t.msid.c_str());
    // The codec byte comes straight from the peer, so values above 3 are mapped to entry 0 instead
    // of indexing past the table.
    Append(&out, ", codec: %s", kVideoCodecs[t.codec <= 3 ? t.codec : 0]);
    Append(&out, ", TransConfig: { direction:%d, nack:%d rtx:%d fec:%d red:%d}", tc.direction,
           tc.nack, tc.rtx, tc.fec, tc.red ? 1 : 0);
    AppendTransportExtras(&out, tc, t.rtx, t.fec_algorithms, t.fec_transport, t.red,
                          kVideoDefaults);
    Append(&out, "} ");
    Append(&out, ", sps_size:%d, pps_size:%d, vps_size:%d, ltr:%d, ",
           static_cast<int>(t.sps.size()), static_cast<int>(t.pps.size()),
           static_cast<int>(t.vps.size()), t.ltr);
    for (const std::string& item : t.correlative_msids) {
      // msid length (u16), msid, priority/type byte, three u16 rates (maximum first).
      if (item.size() < 2) continue;
      const size_t len = Be16(item, 0);
      // For the msid "ab" the item needs 2 + 2 + 7 = 11 bytes. The byte at index 4 is then the
      // priority/type, so 0x12 prints priority 1 and type 2, and 03 E8 at index 5 prints max_rate
      // 1000. The earlier size test protects the length read itself.
      if (item.size() < 2 + len + 7) continue;
      const uint8_t pt = Byte(item, 2 + len);
      Append(&out, " Correlative Msid: { %s, priority: %d, type: %d, max_rate %d },",
             item.substr(2, len).c_str(), pt >> 4, pt & 0x0F, Be16(item, 3 + len));
    }
    // The layout of a correlative msid without its length and name; zeros are printed when it is
    // too short.
    const bool info = t.msid_info.size() >= 7;
    Append(&out, " msid_info : { priority: %d, type: %d, max_rate: %d } ",
           info ? Byte(t.msid_info, 0) >> 4 : 0, info ? Byte(t.msid_info, 0) & 0x0F : 0,
           info ? Be16(t.msid_info, 1) : 0);
    Append(&out, "} ");
  }
  Append(&out, "} ");
  return out;
}

}  // namespace nubo
}  // namespace qivnet
