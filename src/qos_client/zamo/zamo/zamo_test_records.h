// Publish and subscribe records for the engine's tests. Included by tests only.
#ifndef QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_RECORDS_H_
#define QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_RECORDS_H_

#include <cstdint>
#include <cstdio>

#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/zamo/zamo_api.h"

namespace zamo_test {

constexpr uint8_t kOpusPt = 111;
constexpr uint8_t kH264Pt = 100;
constexpr uint8_t kRedPt = 96;
constexpr uint8_t kFecPt = 98;
// Must differ from kPictureIdId, since a video record carries both extensions and RTP tells them
// apart by id.
constexpr uint8_t kTwccId = 3;
constexpr uint8_t kPictureIdId = 5;

template <class Record>
void SetTexts(Record* record, const char* msid, const char* codec) {
  // sizeof gives the whole field only because these are arrays inside the record. A longer text is
  // cut and still ends in a null character.
  std::snprintf(record->msid, sizeof(record->msid), "%s", msid);
  std::snprintf(record->cname, sizeof(record->cname), "%s", "publisher");
  std::snprintf(record->codec, sizeof(record->codec), "%s", codec);
}

// The index is not checked, so it must lie within the record's ext array.
template <class Record>
void SetExtension(Record* record, int index, const char* uri, uint32_t id) {
  std::snprintf(record->ext[index].url, sizeof(record->ext[index].url), "%s", uri);
  record->ext[index].ext_id = id;
  record->ext[index].enabled = 1;
}

// The transport-wide sequence number, and for video the picture id that the FEC uses.
template <class Record>
void SetExtensions(Record* record) {
  // Reads is_audio, so callers must set that field first; a zeroed record counts as video and gets
  // the second extension.
  SetExtension(record, 0, rtcore_qos::kUriTransportSequenceNumber, kTwccId);
  if (!record->is_audio) SetExtension(record, 1, rtcore_qos::kUriPictureIdForFec, kPictureIdId);
}

// The record starts zeroed, so a field not set here is 0. SetExtensions runs last, once is_audio
// is known.
inline zamo_pub_stream_t AudioPub(uint32_t ssrc) {
  zamo_pub_stream_t record{};
  record.ssrc = ssrc;
  record.is_audio = 1;
  SetTexts(&record, "varesh_audio", "opus");
  record.pt = kOpusPt;
  // RTP declares Opus as 48000 Hz with two channels whatever the real input is.
  record.spl_rt = 48000;
  record.chn_cnt = 2;
  record.def_bw = 64000;
  record.min_bw = 16000;
  SetExtensions(&record);
  return record;
}

// Leaves is_audio at 0, which marks the record as video. The caller picks the msid, so one test
// can publish several differently labelled videos.
inline zamo_pub_stream_t VideoPub(uint32_t ssrc, const char* msid) {
  zamo_pub_stream_t record{};
  record.ssrc = ssrc;
  SetTexts(&record, msid, "H264");
  record.pt = kH264Pt;
  record.def_bw = 500000;
  record.min_bw = 100000;
  record.W = 640;
  record.H = 360;
  record.fps = 30;
  SetExtensions(&record);
  return record;
}

inline zamo_sub_stream_t AudioSub(uint32_t ssrc) {
  zamo_sub_stream_t record{};
  record.ssrc = ssrc;
  record.is_audio = 1;
  SetTexts(&record, "varesh_audio", "opus");
  record.pt = kOpusPt;
  record.spl_rt = 48000;
  record.chn_cnt = 2;
  SetExtensions(&record);
  return record;
}

// Unlike VideoPub, sets no size, frame rate or bitrate; only the identity, codec and extensions
// are filled in.
inline zamo_sub_stream_t VideoSub(uint32_t ssrc) {
  zamo_sub_stream_t record{};
  record.ssrc = ssrc;
  SetTexts(&record, "varesh_video_camera_large", "H264");
  record.pt = kH264Pt;
  SetExtensions(&record);
  return record;
}

}  // namespace zamo_test

#endif  // QOS_CLIENT_ZAMO_ZAMO_ZAMO_TEST_RECORDS_H_
