// The messages the network engine sends to its plugins and receives from them. Constructors
// copy texts; messages that carry reference-counted records take a reference of their own and
// release it when deleted; events are owned by the message that carries them.
#ifndef NETSDK_COMMON_NETSDK_MSGS_H_
#define NETSDK_COMMON_NETSDK_MSGS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_records.h"
#include "netsdk/common/stream_param.h"

namespace qivnet {

// A header extension the server answered: its id and URI.
struct RtpExtension {
  // Eight bits wide, while the ids in RtpExtensionRequests are int32_t.
  uint8_t id = 0;
  std::string uri;
};
using RtpExtensionList = std::vector<RtpExtension>;
// Requested header extensions: (kind, id).
using RtpExtensionRequests = std::vector<std::pair<int32_t, int32_t>>;

// The fields start empty or at defaults, so the sender fills them in after construction.
class TransportConnectMsg : public Msg {
 public:
  TransportConnectMsg() : Msg(kMsgIdTransportConnect) {}
  std::string ip;
  uint32_t port = 0;
  std::string url;
  int32_t transport_type = 0;  // 0 UDP, 1 websocket
  // Starts with the built-in defaults, such as recvBuf 4096. The sender has to assign the parsed
  // TransportConfig for configured values to reach the receiver.
  TransportConfig config;
};

class TransportDisConnectMsg : public Msg {
 public:
  TransportDisConnectMsg() : Msg(kMsgIdTransportDisConnect) {}
};

// The total_ and period_ groups hold the same five counts: bytes and packets received, bytes and
// packets sent, and failed sends. All start at 0.
class TransportStatisticMsg : public Msg {
 public:
  TransportStatisticMsg() : Msg(kMsgIdTransportStatistic) {}
  uint64_t total_recv_bytes = 0, total_recv_packets = 0, total_sent_bytes = 0;
  uint64_t total_sent_packets = 0, total_send_failures = 0;
  uint64_t period_recv_bytes = 0, period_recv_packets = 0, period_sent_bytes = 0;
  uint64_t period_sent_packets = 0, period_send_failures = 0;
  uint64_t time_ms = 0;
};

// Holds the event by value, so nothing has to be freed apart from the message.
class TransportEventMsg : public Msg {
 public:
  TransportEventMsg() : Msg(kMsgIdTransportEvent) {}
  TransportEvent event;
};

class TransportReconnectMsg : public Msg {
 public:
  TransportReconnectMsg() : Msg(kMsgIdTransportReconnect) {}
};

class TransportNotRecvDataMsg : public Msg {
 public:
  TransportNotRecvDataMsg() : Msg(kMsgIdTransportNotRecvData) {}
  TransportNotRecvDataEvent event;
};

class TransportSocketChangeMsg : public Msg {
 public:
  TransportSocketChangeMsg() : Msg(kMsgIdTransportSocketChange) {}
  // The default 0 is itself a valid mode, so a sender that means 1 or 2 must set it.
  int32_t mode = 0;  // 0 new local port, 1 new server, 2 both
  std::string ip;
  uint32_t port = 0;
};

class SignalingDisconnectMsg : public Msg {
 public:
  SignalingDisconnectMsg() : Msg(kMsgIdSignalingDisconnect) {}
};

class JoinInfoMsg : public Msg {
 public:
  // Copies the join data, so the caller's object may change or go away afterwards.
  explicit JoinInfoMsg(const JoinInfo& join) : Msg(kMsgIdJoinInfo), info(join) {}
  JoinInfo info;
};

class SignalingConfigMsg : public Msg {
 public:
  // Carries a snapshot of the block; later changes to the engine's signal_config do not show in a
  // message already built.
  explicit SignalingConfigMsg(const SignalingConfig& value)
      : Msg(kMsgIdSignalingConfig), config(value) {}
  SignalingConfig config;
};

class SignalingClientRoleMsg : public Msg {
 public:
  explicit SignalingClientRoleMsg(uint8_t value) : Msg(kMsgIdSignalingClientRole), role(value) {}
  // Has no default of its own; the constructor argument is the one source of the value.
  uint8_t role;  // 0 none, 1 anchor, 2 audience
};

// Holds one reference of a QoS notification parameter.
class QosParamMsg : public Msg {
 public:
  // Adds a reference to the caller's record and leaves the caller's own untouched, so the caller
  // still has to release that one. A null record is accepted.
  QosParamMsg(int32_t msg_id, QosMsgParamBase* value) : Msg(msg_id), param(value) {
    if (param != nullptr) param->AddRef();
  }
  // Msg has a virtual destructor, as `override` requires, so deleting the message through a Msg
  // pointer also gives the reference back.
  ~QosParamMsg() override {
    if (param != nullptr) param->Release();
  }
  // A plain pointer: code that replaces it must move the reference too, because the destructor
  // releases whatever is stored here.
  QosMsgParamBase* param;
};

// Differs from NotifySendMsg only in its message id; the reference handling is in QosParamMsg.
class QosNotifyMsg : public QosParamMsg {
 public:
  explicit QosNotifyMsg(QosMsgParamBase* value) : QosParamMsg(kMsgIdQosNotify, value) {}
};

class NotifySendMsg : public QosParamMsg {
 public:
  explicit NotifySendMsg(QosMsgParamBase* value) : QosParamMsg(kMsgIdNotifySend, value) {}
};

// The constructor sets all four fields, which have no defaults, so a sender cannot leave one out.
class QosHandlerLifeMsg : public Msg {
 public:
  QosHandlerLifeMsg(uint8_t start_value, AudioDecoderFactory* factory, uint8_t audio, uint8_t video)
      : Msg(kMsgIdQosHandlerLife),
        start(start_value),
        audio_factory(factory),
        audio_mode(audio),
        video_mode(video) {}
  uint8_t start;
  // The message neither copies nor deletes the factory, so the factory must stay alive for as long
  // as the receiver uses it.
  AudioDecoderFactory* audio_factory;  // not owned
  uint8_t audio_mode;
  uint8_t video_mode;
};

class QosConfigMsg : public Msg {
 public:
  explicit QosConfigMsg(const QosConfig& value) : Msg(kMsgIdQosConfig), config(value) {}
  QosConfig config;
};

class QosUserConfigMsg : public Msg {
 public:
  // Copies the user configuration, so the message does not depend on the caller's object.
  explicit QosUserConfigMsg(const UserConfig& value) : Msg(kMsgIdQosUserConfig), config(value) {}
  UserConfig config;
};

class QosNetChangeMsg : public Msg {
 public:
  explicit QosNetChangeMsg(int32_t value) : Msg(kMsgIdQosNetChange), mode(value) {}
  int32_t mode;
};

class DnsGetIpMsg : public Msg {
 public:
  // Without a second argument the request carries a timeout of 2000 ms.
  explicit DnsGetIpMsg(const std::string& value, int32_t timeout_ms = 2000)
      : Msg(kMsgIdDnsGetIp), url(value), timeout(timeout_ms) {}
  std::string url;
  int32_t timeout;
};

class DnsResultMsg : public Msg {
 public:
  DnsResultMsg() : Msg(kMsgIdDnsResult) {}
  std::string url;
  // Starts as success, so a failed lookup has to set another value explicitly.
  int32_t status = 0;  // 0 success
  std::string ip;
};

// Common part of messages that name a stream by URL alone. The derived class supplies the message
// id, and status and url are filled in after construction.
class UrlMsgBase : public Msg {
 public:
  explicit UrlMsgBase(int32_t msg_id) : Msg(msg_id) {}
  SignalCommonStatus status;
  std::string url;
};

// Counterpart of UrlMsgBase for messages that carry a whole StreamParam instead of a URL.
class StreamMsgBase : public Msg {
 public:
  explicit StreamMsgBase(int32_t msg_id) : Msg(msg_id) {}
  SignalCommonStatus status;
  StreamParam param;
};

// Subscribe (10101) and publish (10102) requests, or the streams to add after the answer.
class StreamRequestMsg : public StreamMsgBase {
 public:
  using StreamMsgBase::StreamMsgBase;
  // Requests are (kind, id) number pairs, while the two lists below hold answered extensions with
  // their URIs, kept apart for audio and video.
  RtpExtensionRequests ext_requests;
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
};

// Adds only the message id, so code that handles both directions can work on StreamRequestMsg.
class StreamSubMsg : public StreamRequestMsg {
 public:
  StreamSubMsg() : StreamRequestMsg(kMsgIdStreamSub) {}
};

class StreamPubMsg : public StreamRequestMsg {
 public:
  StreamPubMsg() : StreamRequestMsg(kMsgIdStreamPub) {}
};

// Updates (10103, 10104): (update command, msid) entries and the answered extensions.
class StreamUpdateMsg : public StreamMsgBase {
 public:
  using StreamMsgBase::StreamMsgBase;
  // A vector of pairs rather than a map, so the entries keep their order and an msid may occur
  // more than once.
  std::vector<std::pair<int32_t, std::string>> updates;
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
};

class StreamSubUpdateMsg : public StreamUpdateMsg {
 public:
  StreamSubUpdateMsg() : StreamUpdateMsg(kMsgIdStreamSubUpdate) {}
};

class StreamPubUpdateMsg : public StreamUpdateMsg {
 public:
  StreamPubUpdateMsg() : StreamUpdateMsg(kMsgIdStreamPubUpdate) {}
};

// Ending a subscription needs only the URL and status, hence UrlMsgBase and not the stream base.
class StreamUnsubMsg : public UrlMsgBase {
 public:
  StreamUnsubMsg() : UrlMsgBase(kMsgIdStreamUnsub) {}
};

class StreamUnpubMsg : public UrlMsgBase {
 public:
  StreamUnpubMsg() : UrlMsgBase(kMsgIdStreamUnpub) {}
};

// Stream answers of the signaling plugin (221, 222, 226, 227).
class SignalingStreamResult : public StreamMsgBase {
 public:
  using StreamMsgBase::StreamMsgBase;
  // Starts at 0, unlike the result of SignalingUrlResult, which starts at -1.
  int32_t result = 0;
  RtpExtensionList audio_exts;  // 221 and 222 only
  RtpExtensionList video_exts;
};

class SignalingSubResult : public SignalingStreamResult {
 public:
  SignalingSubResult() : SignalingStreamResult(kMsgIdSignalingSubResult) {}
};

class SignalingPubResult : public SignalingStreamResult {
 public:
  SignalingPubResult() : SignalingStreamResult(kMsgIdSignalingPubResult) {}
};

class SignalingSubUpdateResult : public SignalingStreamResult {
 public:
  SignalingSubUpdateResult() : SignalingStreamResult(kMsgIdSignalingSubUpdateResult) {}
};

class SignalingPubUpdateResult : public SignalingStreamResult {
 public:
  SignalingPubUpdateResult() : SignalingStreamResult(kMsgIdSignalingPubUpdateResult) {}
};

class SignalingUrlResult : public UrlMsgBase {
 public:
  using UrlMsgBase::UrlMsgBase;
  // Stays -1 until the sender stores a result, so an answer left unfilled does not read as 0.
  int32_t result = -1;
};

class SignalingUnsubResult : public SignalingUrlResult {
 public:
  SignalingUnsubResult() : SignalingUrlResult(kMsgIdSignalingUnsubResult) {}
};

class SignalingUnpubResult : public SignalingUrlResult {
 public:
  SignalingUnpubResult() : SignalingUrlResult(kMsgIdSignalingUnpubResult) {}
};

// 225: a signaling callback. Owns `data` (new[]) and one reference of `qos`.
class SignalingCallbackMsg : public UrlMsgBase {
 public:
  SignalingCallbackMsg() : UrlMsgBase(kMsgIdSignalingCallback) {}
  // Frees `data` with delete[] and releases `qos` when one is set.
  ~SignalingCallbackMsg() override;
  // Copies `length` bytes (none for a null pointer or a length not above 0).
  void SetData(const uint8_t* bytes, int32_t length);
  // Takes a reference of its own.
  void SetQos(QosMsgParamBase* param);

  int32_t code = 1;
  // Set through SetData, which keeps the pointer and data_length in step and frees the previous
  // buffer. A buffer stored here directly must come from new[].
  uint8_t* data = nullptr;
  // Set through SetQos, so that the reference released by the destructor has been taken first.
  QosMsgParamBase* qos = nullptr;
  // 0 whenever `data` is null, as after SetData with a null pointer or a length of 0.
  int32_t data_length = 0;
  std::string text;
  int64_t param1 = 0;
  int64_t param2 = 0;
};

class SignalingMobilityResult : public Msg {
 public:
  SignalingMobilityResult() : Msg(kMsgIdSignalingMobilityResult) {}
  SignalCommonStatus status;
  std::string domain;
  std::string session_id;
  std::string nonce;
};

class SignalingSlbIpChangeMsg : public Msg {
 public:
  SignalingSlbIpChangeMsg() : Msg(kMsgIdSignalingSlbIpChange) {}
  std::string ip;
  // 16 bits here, while the transport messages hold their port in a uint32_t.
  uint16_t port = 0;
};

class SignalingStatisticMsg : public Msg {
 public:
  SignalingStatisticMsg() : Msg(kMsgIdSignalingStatistic) {}
  // The period_ and total_ lines hold the same four counts: sent, acked, resent and received.
  uint64_t period_sent = 0, period_acked = 0, period_resent = 0, period_received = 0;
  uint64_t total_sent = 0, total_acked = 0, total_resent = 0, total_received = 0;
  int64_t time_ms = 0;
};

// Media events of the QoS plugin (10201 to 10203); the message owns the event.
class MediaEventMsg : public Msg {
 public:
  // Takes over the pointer, so the caller must pass an event made with new and must not delete it
  // afterwards.
  MediaEventMsg(int32_t msg_id, NetEventBase* owned) : Msg(msg_id), event(owned) {}
  // Deletes through the base pointer, so derived events rely on a virtual destructor in
  // NetEventBase. A null event is harmless to delete.
  ~MediaEventMsg() override { delete event; }
  NetEventBase* event;
};

class MediaCodecEventMsg : public MediaEventMsg {
 public:
  explicit MediaCodecEventMsg(NetEventBase* owned) : MediaEventMsg(kMsgIdMediaCodecEvent, owned) {}
};

class MediaStreamEventMsg : public MediaEventMsg {
 public:
  explicit MediaStreamEventMsg(NetEventBase* owned)
      : MediaEventMsg(kMsgIdMediaStreamEvent, owned) {}
  // Not constructor arguments: both texts are empty until the sender fills them in.
  std::string track_id;
  std::string url;
};

class MediaStatsEventMsg : public MediaEventMsg {
 public:
  // Accepts only NetStats, so the compiler refuses other event types under this message id,
  // although the stored pointer has the base type.
  explicit MediaStatsEventMsg(NetStats* owned) : MediaEventMsg(kMsgIdMediaStatsEvent, owned) {}
};

// Messages of an optional secure-transport component that this system never has.
class SrtpSetKeyMsg : public Msg {
 public:
  SrtpSetKeyMsg() : Msg(kMsgIdSrtpSetKey) {}
  std::string text1;
  std::string text2;
};

// The three messages below share this list and differ only in their id, so a receiver must look at
// the id to tell an update from a removal.
class SrtpSsrcListMsg : public Msg {
 public:
  using Msg::Msg;
  std::vector<uint32_t> ssrcs;
};

class SrtpPubUpdateMsg : public SrtpSsrcListMsg {
 public:
  SrtpPubUpdateMsg() : SrtpSsrcListMsg(kMsgIdSrtpPubUpdate) {}
};

class SrtpSubUpdateMsg : public SrtpSsrcListMsg {
 public:
  SrtpSubUpdateMsg() : SrtpSsrcListMsg(kMsgIdSrtpSubUpdate) {}
};

class SrtpPubRemoveTrackMsg : public SrtpSsrcListMsg {
 public:
  SrtpPubRemoveTrackMsg() : SrtpSsrcListMsg(kMsgIdSrtpPubRemoveTrack) {}
};

}  // namespace qivnet

#endif  // NETSDK_COMMON_NETSDK_MSGS_H_
