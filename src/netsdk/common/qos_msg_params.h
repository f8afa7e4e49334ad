// The QoS records that server notifications become: upstream and downstream reports, a codec
// change and the subscribed video tracks. Each is created as avbase::ReferCountedObject of its
// class; the signaling side fills them, the QoS side reads them.
#ifndef NETSDK_COMMON_QOS_MSG_PARAMS_H_
#define NETSDK_COMMON_QOS_MSG_PARAMS_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "netsdk/common/netsdk_records.h"

namespace qivnet {

constexpr int32_t kQosMsgKindUpStream = 1;
constexpr int32_t kQosMsgKindDownStream = 2;
constexpr int32_t kQosMsgKindModifyCodec = 3;
constexpr int32_t kQosMsgKindSubInfo = 4;

// One stream of an upstream or downstream report.
struct QosNotifyStreamInfo {
  std::string msid;
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;
  uint16_t actual_bW = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
  std::string text;
};

class QosMsgParamUpStream : public QosMsgParamBase {
 public:
  QosMsgParamUpStream() { kind = kQosMsgKindUpStream; }

  // The engine record's leading reserved bytes, carried as they came; zero otherwise.
  std::array<uint8_t, 16> reserved{};
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  std::map<uint32_t, QosNotifyStreamInfo> streams;
};

class QosMsgParamDownStream : public QosMsgParamBase {
 public:
  QosMsgParamDownStream() { kind = kQosMsgKindDownStream; }

  uint8_t msg_code = 0;
  std::string url;
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  std::vector<QosNotifyStreamInfo> pub_streams;
  uint16_t sub_rtt = 0;
  uint16_t sub_total_bw = 0;
  uint8_t sub_loss_rate = 0;
  std::vector<QosNotifyStreamInfo> sub_streams;
};

class QosMsgParamModifyCodec : public QosMsgParamBase {
 public:
  QosMsgParamModifyCodec() { kind = kQosMsgKindModifyCodec; }

  std::string msid;
  int32_t type = 0;
  int32_t remove_ns = 0;
  uint8_t modify_codec_max_qp = 0;
};

class QosMsgParamSubInfo : public QosMsgParamBase {
 public:
  QosMsgParamSubInfo() { kind = kQosMsgKindSubInfo; }

  std::vector<std::string> video_tracks;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_QOS_MSG_PARAMS_H_
