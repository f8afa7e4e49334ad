/*
 * Connects the message-driven engine to the owned signaling object in both directions.
 * OnProcessMsg and OnTime turn incoming messages and ticks into calls on that object, which
 * answers through the callback methods; these wrap a result or event in a new message for SendMsg,
 * while packets go to the transport address through PostMsgTo. Sent, acknowledged, resent and
 * received traffic is counted on the way, and each counted event ends in StatisticInfo, which
 * decides whether a report is due. No timer stands behind the reports: without traffic none is
 * sent.
 */
#include "netsdk/signaling/signaling_plugin.h"

#include <cinttypes>
#include <cstdio>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/nubo_signaling.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "signaling_plugin.cc";
// StatisticInfo compares with <, so a gap of 5000 ms sends nothing and one of 5001 ms sends a
// report.
constexpr int64_t kStatisticPeriodMs = 5001;
// Accepted without a call or a log line, whereas other unknown ids are logged as errors.
constexpr int kMsgIdIgnored = 2;
constexpr int kMsgFirstTempResponse = 6;
// Compared with the low five bits of a packet's first byte in OnSendByteData.
constexpr uint8_t kSubTypeDisconnect = 6;
constexpr uint8_t kSubTypeUnencrypted = 14;

}  // namespace

SignalingPlugin::SignalingPlugin(int mode) {
  SetPluginName(mutable_addr(), "SignalingPlugin");
  signaling_ = std::make_unique<nubo::NuboSignaling>(mode);
  signaling_->set_callback(this);
}

SignalingPlugin::~SignalingPlugin() {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "", "destroy plugin=%s", GetAddr().name.c_str());
  // Done here rather than left to member destruction: signaling_ is declared first and would go
  // last, after the counters and the transport address that its callbacks use. reset() also
  // empties the pointer before it deletes, so a callback made during the deletion finds signaling_
  // null in StatisticInfo and sends no report.
  signaling_.reset();
}

void SignalingPlugin::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "signali plug reset, handler=%p",
             static_cast<void*>(signaling_.get()));
  // Totals and their reported counterparts go back to 0 together. If only a total did, the next
  // unsigned subtraction in StatisticInfo, say 1 - 10, would wrap to a huge period count.
  for (std::atomic<uint64_t>* counter :
       {&sent_total_, &sent_reported_, &acked_total_, &acked_reported_, &resent_total_,
        &resent_reported_, &received_total_, &received_reported_}) {
    counter->exchange(0);
  }
  signaling_->Reset();
  // With 0 here the next counted event reports at once, provided the clock itself reads 5001 ms or
  // more.
  last_report_ms_ = 0;
  // -1 rather than 0, so that an acknowledgement of number 0 still counts as one.
  highest_acked_ = -1;
}

void SignalingPlugin::OnProcessMsg(Msg* msg) {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (msg == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, "", "invalid msg");
    return;
  }
  const std::string tag = msg->tag;
  // The id alone decides which class msg is cast to, with no check at run time, so an id has to be
  // posted with its matching message class. The message is not deleted here.
  switch (msg->id) {
    case kMsgIdIgnored:
      break;
    case kMsgIdPluginReset:
      Reset();
      break;
    case kMsgIdTransportStatistic:
      signaling_->OnTransportStatistic(*static_cast<TransportStatisticMsg*>(msg));
      break;
    case kMsgIdSignalingDisconnect:
      signaling_->Disconnect();
      break;
    case kMsgIdJoinInfo:
      signaling_->ReceiveJoinInfo(static_cast<JoinInfoMsg*>(msg));
      break;
    case kMsgIdSignalingConfig:
      signaling_->RegisterConfig(static_cast<SignalingConfigMsg*>(msg)->config);
      break;
    case kMsgIdSignalingClientRole:
      signaling_->SetClientRole(static_cast<SignalingClientRoleMsg*>(msg)->role);
      break;
    case kMsgIdByteData:
      // Only bytes flagged as signaling are counted, but flagged or not they are passed on to the
      // signaling object.
      if (static_cast<ByteDataMsg*>(msg)->signaling) {
        received_total_.fetch_add(1);
        StatisticInfo();
      }
      signaling_->OnReceiveRtcpMsg(msg);
      break;
    case kMsgIdNotifySend:
      signaling_->SendRtcpNotify(*static_cast<NotifySendMsg*>(msg));
      break;
    case kMsgIdStreamSub:
      signaling_->Subscribe(*static_cast<StreamSubMsg*>(msg), tag);
      break;
    case kMsgIdStreamPub:
      signaling_->Publish(*static_cast<StreamPubMsg*>(msg), tag);
      break;
    case kMsgIdStreamSubUpdate:
      signaling_->SubscribeUpdate(*static_cast<StreamSubUpdateMsg*>(msg), tag);
      break;
    case kMsgIdStreamPubUpdate:
      signaling_->PublishUpdate(*static_cast<StreamPubUpdateMsg*>(msg), tag);
      break;
    case kMsgIdStreamUnsub:
      signaling_->Unsubscribe(static_cast<StreamUnsubMsg*>(msg)->url, tag);
      break;
    case kMsgIdStreamUnpub:
      signaling_->Unpublish(static_cast<StreamUnpubMsg*>(msg)->url, tag);
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid msgId=%d", msg->id);
      break;
  }
}

void SignalingPlugin::OnTime() {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  signaling_->OnTimer();
}

// Common tail of the subscribe, publish and update callbacks: the caller picks the message class
// and adds what only it has, such as the header extensions, and this fills in the shared fields.
// The callers don't touch the message after this call.
int SignalingPlugin::PostStreamResult(SignalingStreamResult* msg, const char* title,
                                      const StreamParam& stream, int32_t result,
                                      const std::string& tag, const SignalCommonStatus& status) {
  stream.PrintWithTitle(title, tag.c_str());
  msg->param = stream;
  msg->result = result;
  msg->status = status;
  msg->tag = tag;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnSubscribeResult(const StreamParam& stream, int32_t result,
                                       const RtpExtensionList& audio_exts,
                                       const RtpExtensionList& video_exts, const std::string& tag,
                                       const SignalCommonStatus& status) {
  auto* msg = new SignalingSubResult();
  msg->audio_exts = audio_exts;
  msg->video_exts = video_exts;
  return PostStreamResult(msg, "Signaling OnSub", stream, result, tag, status);
}

int SignalingPlugin::OnPublishResult(const StreamParam& stream, int32_t result,
                                     const RtpExtensionList& audio_exts,
                                     const RtpExtensionList& video_exts, const std::string& tag,
                                     const SignalCommonStatus& status) {
  auto* msg = new SignalingPubResult();
  msg->audio_exts = audio_exts;
  msg->video_exts = video_exts;
  return PostStreamResult(msg, "Signaling OnPub", stream, result, tag, status);
}

int SignalingPlugin::OnSubscribeUpdate(const StreamParam& stream, int32_t result,
                                       const std::string& tag, const SignalCommonStatus& status) {
  return PostStreamResult(new SignalingSubUpdateResult(), "Signaling OnSubUpdate", stream, result,
                          tag, status);
}

int SignalingPlugin::OnPublishUpdate(const StreamParam& stream, int32_t result,
                                     const std::string& tag, const SignalCommonStatus& status) {
  return PostStreamResult(new SignalingPubUpdateResult(), "Signaling OnPubUpdate", stream, result,
                          tag, status);
}

int SignalingPlugin::OnUnsubscribe(const std::string& url, int32_t result, const std::string& tag,
                                   const SignalCommonStatus& status) {
  auto* msg = new SignalingUnsubResult();
  msg->url = url;
  msg->result = result;
  msg->status = status;
  msg->tag = tag;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnUnpublish(const std::string& url, int32_t result, const std::string& tag,
                                 const SignalCommonStatus& status) {
  auto* msg = new SignalingUnpubResult();
  msg->url = url;
  msg->result = result;
  msg->status = status;
  msg->tag = tag;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnMessage(const std::string& url, int32_t code, const uint8_t* data,
                               int32_t length, int64_t param1, int64_t param2,
                               const std::string& text) {
  auto* msg = new SignalingCallbackMsg();
  msg->url = url;
  msg->code = code;
  msg->SetData(data, length);
  msg->param1 = param1;
  msg->param2 = param2;
  msg->text = text;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnQosMessage(const std::string& url, int32_t code, QosMsgParamBase* param) {
  auto* msg = new SignalingCallbackMsg();
  msg->url = url;
  msg->code = code;
  msg->SetQos(param);
  return SendMsg(msg, true);
}

int SignalingPlugin::OnFirstTempResponse() {
  auto* msg = new SignalingCallbackMsg();
  msg->code = kMsgFirstTempResponse;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnMobilityResult(const std::string& domain, const std::string& session_id,
                                      const std::string& nonce, const SignalCommonStatus& status) {
  auto* msg = new SignalingMobilityResult();
  msg->domain = domain;
  msg->session_id = session_id;
  msg->nonce = nonce;
  msg->status = status;
  return SendMsg(msg, true);
}

int SignalingPlugin::OnSlbIpChange(const std::string& ip, uint16_t port) {
  auto* msg = new SignalingSlbIpChangeMsg();
  msg->ip = ip;
  msg->port = port;
  return SendMsg(msg, true);
}

void SignalingPlugin::OnTransportSnAcked(uint16_t sn) {
  // The step from the highest number so far is added, and lower or repeated numbers add nothing.
  // Starting from -1, the sequence 0, 5, 3, 9 adds 1, 5, 0 and 4, which makes 10.
  if (static_cast<int32_t>(sn) > highest_acked_) {
    acked_total_.fetch_add(static_cast<uint64_t>(sn - highest_acked_));
    highest_acked_ = sn;
  }
  StatisticInfo();
}

void SignalingPlugin::OnSignalingResend() {
  resent_total_.fetch_add(1);
  StatisticInfo();
}

void SignalingPlugin::OnReceiveRtpRtcp() {
  NETSDK_LOG(kSource, kNetsdkLogDebug, "",
             "SignalingPlugin::OnReceiveRtpRtcp, unimplemented interface");
}

int SignalingPlugin::OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* packet,
                                    uint8_t /*flag*/) {
  auto* msg = new ByteDataMsg(packet);
  msg->discardable = true;
  // A first byte of 0x86 gives 0x86 & 0x1F = 6, the disconnect. An empty packet has no byte to
  // read and gets 0, which matches neither branch below.
  const uint8_t sub_type =
      packet->size() > 0 ? static_cast<uint8_t>(packet->Payload()[0] & 0x1F) : 0;
  if (sub_type == kSubTypeUnencrypted) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "rtcpapp is unencrypted, subtype=%d", sub_type);
  } else if (sub_type == kSubTypeDisconnect) {
    // Never dropped by a full queue or a closed media gate.
    msg->user_disconnect = true;
    msg->discardable = false;
    NETSDK_LOG(kSource, kNetsdkLogInfo, "", "rtcpapp disconnect signal");
  }
  // Counted whatever PostMsgTo returns. The caller's reference to the packet is not released in
  // this method.
  sent_total_.fetch_add(1);
  StatisticInfo();
  return PostMsgTo(msg, transport_addr_);
}

void SignalingPlugin::StatisticInfo() {
  if (!signaling_) return;
  const int64_t now = QivnetNowMillis();
  if (now - last_report_ms_ < kStatisticPeriodMs) return;
  // Moved on before SendMsg, so a counted event raised while the report is being delivered does
  // not start another one.
  last_report_ms_ = now;
  auto* msg = new SignalingStatisticMsg();
  msg->total_sent = sent_total_.load();
  msg->total_acked = acked_total_.load();
  msg->total_resent = resent_total_.load();
  msg->total_received = received_total_.load();
  // exchange stores the new total as reported and returns the previous one in one step. With 10
  // acknowledged and 1 reported before, the period gets 9 and the next one starts from 10. The
  // total loaded above is used both times, so an event counted in between falls into the next
  // period.
  msg->period_sent = msg->total_sent - sent_reported_.exchange(msg->total_sent);
  msg->period_acked = msg->total_acked - acked_reported_.exchange(msg->total_acked);
  msg->period_resent = msg->total_resent - resent_reported_.exchange(msg->total_resent);
  msg->period_received = msg->total_received - received_reported_.exchange(msg->total_received);
  msg->time_ms = now;
  // Logged before the message is handed on, because the arguments are read from it.
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "sig_stats:period[sc=%" PRIu64 " ac=%" PRIu64 " rtc=%" PRIu64 " rc=%" PRIu64
             "], total[sc=%" PRIu64 " ac=%" PRIu64 " rtc=%" PRIu64 " rc=%" PRIu64 "]",
             msg->period_sent, msg->period_acked, msg->period_resent, msg->period_received,
             msg->total_sent, msg->total_acked, msg->total_resent, msg->total_received);
  SendMsg(msg, true);
}

}  // namespace qivnet
