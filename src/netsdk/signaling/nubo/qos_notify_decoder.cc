/*
 * Reads the bare item list of a notification body into a newly allocated record. Items are looked
 * up by tag, and nested stream items go through one shared reader, so upstream and downstream
 * records fill their streams alike. Failed lookups are not treated as errors: the field keeps its
 * default and decoding goes on. The functions share no state.
 */
#include "netsdk/signaling/nubo/qos_notify_decoder.h"

#include "netsdk/signaling/nubo/tlv_util.h"

namespace qivnet {
namespace nubo {
namespace {

// Takes the reference that the caller later gives back with Release.
template <class T>
avbase::ReferCountedObject<T>* NewRecord() {
  auto* record = new avbase::ReferCountedObject<T>();
  record->AddRef();
  return record;
}

// The value is itself an item list with tags of its own, so tag 1 here is unrelated to tag 1 of
// the body around it.
QosNotifyStreamInfo ReadStream(const std::string& value) {
  TLVReader r(reinterpret_cast<const uint8_t*>(value.data()), value.size(), false);
  QosNotifyStreamInfo s;
  s.msid = r.GetString(1);
  r.GetU8(2, &s.stream_type_level);
  r.GetU32(3, &s.ssrc);
  r.GetU16(4, &s.alloc_bw);
  r.GetU16(5, &s.actual_bW);
  r.GetU8(6, &s.status_code);
  r.GetU16(7, &s.sub_num_native);
  r.GetU16(8, &s.sub_num_h5);
  r.GetU8(9, &s.sub_num_mcu);
  r.GetU8(10, &s.real_loss);
  r.GetU8(11, &s.fps);
  r.GetU8(12, &s.expand_rate);
  r.GetU16(13, &s.begin_real_sn);
  r.GetU16(14, &s.end_real_sn);
  r.GetU16(15, &s.recv_real_sn_cnt);
  return s;
}

}  // namespace

avbase::ReferCountedObject<QosMsgParamUpStream>* DecodeUpStreamBody(const uint8_t* data,
                                                                    size_t size) {
  auto* m = NewRecord<QosMsgParamUpStream>();
  TLVReader r(data, size, false);
  r.GetU16(1, &m->rtt_ms);
  r.GetU8(2, &m->loss_rate);
  r.GetU16(3, &m->audio_bw_kbps);
  r.GetU16(4, &m->video_bw_small_kbps);
  r.GetU16(5, &m->video_bw_large_kbps);
  r.GetU16(6, &m->video_bw_super_kbps);
  r.GetU16(7, &m->video_bw_screen_kbps);
  m->consumer_id = r.GetString(8);
  r.GetU8(9, &m->msg_code);
  for (const std::string& value : GetStringList(r, 10, false)) {
    // Streams are keyed by ssrc: an entry with ssrc 0 is dropped, and a repeated ssrc overwrites
    // the earlier one. Two entries for 0x1234 with bandwidths 100 and 200 leave one stream with
    // 200.
    QosNotifyStreamInfo s = ReadStream(value);
    if (s.ssrc != 0) m->streams[s.ssrc] = std::move(s);
  }
  return m;
}

avbase::ReferCountedObject<QosMsgParamDownStream>* DecodeDownStreamBody(const uint8_t* data,
                                                                        size_t size) {
  auto* m = NewRecord<QosMsgParamDownStream>();
  TLVReader r(data, size, false);
  r.GetU8(1, &m->msg_code);
  m->url = r.GetString(2);
  r.GetU16(3, &m->pub_rtt);
  r.GetU8(4, &m->pub_loss_rate);
  r.GetU16(5, &m->pub_total_bw);
  // Unlike the upstream record this is a plain list, so repeated and zero ssrcs stay, in the order
  // of the body.
  for (const std::string& v : GetStringList(r, 6, false)) m->pub_streams.push_back(ReadStream(v));
  r.GetU16(7, &m->sub_rtt);
  r.GetU8(8, &m->sub_loss_rate);
  r.GetU16(10, &m->sub_total_bw);
  for (const std::string& v : GetStringList(r, 9, false)) m->sub_streams.push_back(ReadStream(v));
  return m;
}

avbase::ReferCountedObject<QosMsgParamModifyCodec>* DecodeModifyCodecBody(const uint8_t* data,
                                                                          size_t size) {
  auto* m = NewRecord<QosMsgParamModifyCodec>();
  TLVReader r(data, size, false);
  uint8_t flag = 0;
  // The presence of tag 2 decides, not its value: with tag 2 = 0 and tag 4 = 1 the second branch
  // is never tried and remove_ns stays unset. Either change takes effect only with a non-empty
  // msid.
  if (r.GetU8(2, &flag) == kTlvFound) {
    if (flag == 1) {
      m->msid = r.GetString(1);
      if (!m->msid.empty()) m->type = 1;
    }
  } else if (r.GetU8(4, &flag) == kTlvFound && flag == 1) {
    m->msid = r.GetString(1);
    if (!m->msid.empty()) m->remove_ns = 1;
  }
  return m;
}

avbase::ReferCountedObject<QosMsgParamSubInfo>* DecodeSubInfoBody(const uint8_t* data,
                                                                  size_t size) {
  auto* m = NewRecord<QosMsgParamSubInfo>();
  TLVReader r(data, size, false);
  // The last argument makes the list skip empty texts.
  m->video_tracks = GetStringList(r, 1, true);
  return m;
}

}  // namespace nubo
}  // namespace qivnet
