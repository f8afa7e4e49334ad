// Messages exchanged by the network kit's plugins. A message belongs to whoever holds it: the
// poster gives it up, the dispatcher or the plugin thread deletes it after delivery or refusal,
// and a handler copies what it keeps. Discardable messages (media and data) may be refused by
// a plugin's sending gate and dropped by a full plugin-thread queue.
#ifndef NETSDK_COMMON_MSG_H_
#define NETSDK_COMMON_MSG_H_

#include <cstdint>
#include <string>

namespace avbase {
class Buffer;
template <class T>
class ReferCountedObject;
}  // namespace avbase

namespace qivnet {

class RtpPacket;
class VideoPacket;
class AudioPacket;

// Message ids, by range.
enum MsgId : int32_t {
  kMsgIdThreadStop = 1,
  kMsgIdPluginReset = 3,
  kMsgIdWaitProcessed = 4,
  kMsgIdTransportConnect = 101,
  kMsgIdTransportDisConnect = 102,
  kMsgIdTransportStatistic = 103,
  kMsgIdTransportEvent = 104,
  kMsgIdTransportReconnect = 105,
  kMsgIdTransportNotRecvData = 106,
  kMsgIdTransportSocketChange = 107,
  kMsgIdSignalingDisconnect = 202,
  kMsgIdJoinInfo = 203,
  kMsgIdSignalingSubResult = 221,
  kMsgIdSignalingPubResult = 222,
  kMsgIdSignalingUnsubResult = 223,
  kMsgIdSignalingUnpubResult = 224,
  kMsgIdSignalingCallback = 225,
  kMsgIdSignalingSubUpdateResult = 226,
  kMsgIdSignalingPubUpdateResult = 227,
  kMsgIdSignalingConfig = 228,
  kMsgIdSignalingClientRole = 229,
  kMsgIdSignalingMobilityResult = 230,
  kMsgIdSignalingSlbIpChange = 231,
  kMsgIdSignalingStatistic = 251,
  kMsgIdQosNotify = 301,
  kMsgIdQosHandlerLife = 303,
  kMsgIdQosConfig = 304,
  kMsgIdQosUserConfig = 305,
  kMsgIdQosNetChange = 309,
  kMsgIdDnsGetIp = 601,
  kMsgIdDnsTimeoutCheck = 602,
  kMsgIdDnsResult = 603,
  kMsgIdSrtpSetKey = 701,
  kMsgIdSrtpPubUpdate = 706,
  kMsgIdSrtpSubUpdate = 707,
  kMsgIdSrtpPubRemoveTrack = 708,
  kMsgIdEngineResetCallBack = 801,
  kMsgIdByteData = 10001,
  kMsgIdRtp = 10002,
  kMsgIdRtcp = 10003,
  kMsgIdVideoPacket = 10004,
  kMsgIdAudioPacket = 10005,
  kMsgIdNotifySend = 10006,
  kMsgIdStreamSub = 10101,
  kMsgIdStreamPub = 10102,
  kMsgIdStreamSubUpdate = 10103,
  kMsgIdStreamPubUpdate = 10104,
  kMsgIdStreamUnsub = 10105,
  kMsgIdStreamUnpub = 10106,
  kMsgIdMediaCodecEvent = 10201,
  kMsgIdMediaStreamEvent = 10202,
  kMsgIdMediaStatsEvent = 10203,
};

// Ids 1 (thread stop) and 3 (plugin reset) pass every gate and are never dropped.
inline bool IsControlMsgId(int32_t id) { return id == kMsgIdThreadStop || id == kMsgIdPluginReset; }

// Contributes the log tag of the operation a message belongs to.
class InvokeBassInner {
 public:
  virtual ~InvokeBassInner() = default;
  std::string tag;
};

class Msg : public InvokeBassInner {
 public:
  explicit Msg(int32_t msg_id = 0, bool allow_discard = false)
      : id(msg_id), discardable(allow_discard) {}
  ~Msg() override = default;
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  int32_t reserved = -1;
  int32_t id;
  bool discardable;
};

// Id 3: resets the receiving plugin.
class PluginResetMsg : public Msg {
 public:
  PluginResetMsg() : Msg(kMsgIdPluginReset) {}
};

// Id 10001: bytes to send, or a received signaling packet. Holds a buffer reference of its own.
class ByteDataMsg : public Msg {
 public:
  // Takes a reference of its own on `buffer` (may be null).
  explicit ByteDataMsg(avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr);
  ~ByteDataMsg() override;

  avbase::ReferCountedObject<avbase::Buffer>* buffer;
  bool signaling = false;
  bool flag1 = false;
  bool flag2 = true;
  bool flag3 = false;
  bool user_disconnect = false;
};

// Id 10003: a received RTCP packet. Holds a buffer reference of its own.
class RtcpMsg : public Msg {
 public:
  explicit RtcpMsg(avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr);
  ~RtcpMsg() override;

  avbase::ReferCountedObject<avbase::Buffer>* buffer;
  bool flag1 = false;
  bool flag2 = true;
};

// Id 10002: a received RTP datagram. Holds a packet reference of its own.
class RtpMsg : public Msg {
 public:
  explicit RtpMsg(avbase::ReferCountedObject<RtpPacket>* packet = nullptr);
  ~RtpMsg() override;

  avbase::ReferCountedObject<RtpPacket>* packet;
};

// Id 10004: one encoded video frame of a stream's track. Holds a packet reference of its own.
class VideoPacketMsg : public Msg {
 public:
  explicit VideoPacketMsg(avbase::ReferCountedObject<VideoPacket>* packet = nullptr);
  ~VideoPacketMsg() override;

  int32_t stream_id = -1;
  std::string track_label;
  int32_t value1 = 0;
  int32_t value2 = 0;
  avbase::ReferCountedObject<VideoPacket>* packet;
};

// Id 10005: one encoded audio frame of a stream's track. Holds a packet reference of its own.
class AudioPacketMsg : public Msg {
 public:
  explicit AudioPacketMsg(avbase::ReferCountedObject<AudioPacket>* packet = nullptr);
  ~AudioPacketMsg() override;

  int32_t stream_id = -1;
  std::string track_label;
  int32_t value1 = 0;
  int32_t value2 = 0;
  avbase::ReferCountedObject<AudioPacket>* packet;
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_MSG_H_
