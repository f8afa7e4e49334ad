/*
 * Connects the stream calls of the SDK to a signaling processor chosen at construction. Outgoing
 * calls copy the request, build a parameter record and hand it to SendSignaling, which takes the
 * record over. Answers and events come back through the callback methods that this class
 * implements for the processor, and they are passed on to callback_ if one is set. Most send calls
 * therefore return before the server has answered, and their return value says nothing about the
 * outcome on the server.
 */
#include "netsdk/signaling/nubo/nubo_signaling.h"

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/signaling/nubo/qos_notify_decoder.h"
#include "netsdk/signaling/nubo/recorder_signaling_processor.h"
#include "netsdk/signaling/nubo/reliable_signaling_processor.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {
namespace {

constexpr char kSource[] = "nubo_signaling.cc";
// The kMsg values are message codes for the callback's OnMessage. kAbortCode is no message code
// but the parameter sent along with kMsgAbort.
constexpr int kMsgConnected = 11;
constexpr int kMsgConnectionLost = 1;
constexpr int kMsgAbort = 0;
constexpr int64_t kAbortCode = -4;
constexpr int kMsgClientDisconnect = 12;
// The one upstream message code that SendRtcpNotify can encode. It is also written into the body
// as tag 9.
constexpr uint8_t kUpStreamRangesCode = 3;
constexpr uint8_t kRoleAnchor = 1;
constexpr uint8_t kRoleAudience = 2;

// Each log line here that prints a URL passes it through this function first, and new ones should
// do the same.
std::string Masked(const std::string& url) { return rtc::LoggableUrl(url); }

// Converts both halves of each request to unsigned and keeps their order and duplicates.
RtpExtensionPairs ToPairs(const RtpExtensionRequests& requests) {
  RtpExtensionPairs pairs;
  for (const auto& request : requests) {
    pairs.emplace_back(static_cast<uint32_t>(request.first), static_cast<uint32_t>(request.second));
  }
  return pairs;
}

}  // namespace

// The processor gets a pointer to this object, so the object has to stay at its address for as
// long as the processor lives.
NuboSignaling::NuboSignaling(int mode) : processor_(CreateSignalingProcessor(mode)) {
  processor_->set_callback(this);
}

// Destroyed in the body, while the other members still exist, so a callback made during the
// processor's destruction still finds them intact.
NuboSignaling::~NuboSignaling() { processor_.reset(); }

// Mode 0 selects the reliable processor and any other value the recorder one, which receives the
// mode as unsigned. A negative mode also ends up there: -1 is passed as 4294967295.
std::unique_ptr<SignalingProcessor> NuboSignaling::CreateSignalingProcessor(int mode) {
  std::unique_ptr<SignalingProcessor> processor;
  if (mode == 0) {
    processor = std::make_unique<ReliableSignalingProcessor>(0);
  } else {
    processor = std::make_unique<RecorderSignalingProcessor>(static_cast<uint32_t>(mode));
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "create signal handler, mode=%d, handler=%p", mode,
             static_cast<void*>(processor.get()));
  return processor;
}

void NuboSignaling::Reset() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "nubo signaling reset, handler=%p",
             static_cast<void*>(processor_.get()));
  processor_->Reset();
}

// Common path of Publish and Subscribe: copy the stream, let the builder fill a new record with
// the processor's cookie and the extension pairs, then send it. The result is 0 in both cases, and
// the server's answer arrives later through OnPublishResult or OnSubscribeResult.
int NuboSignaling::SendStream(bool publish, const StreamRequestMsg& msg, const std::string& tag) {
  const std::string url = msg.param.url;
  const char* t = tag.c_str();
  if (!publish) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, t, "[first_frame] NuboSignaling Sub, url=%s",
               Masked(url).c_str());
  }
  StreamParam stream = msg.param;  // the builders rewrite the payload lists
  std::string sdp_text;
  if (publish) {
    auto* param = new PublishParam();
    BuildPubParam(param, &stream, processor_->cookie(), ToPairs(msg.ext_requests), t);
    param->extension.session.present = 1;
    // Rendered while the record still belongs to this method. SendSignaling takes it over on the
    // next line, so the log lines after that use this text and do not touch param.
    sdp_text = MiniSdpToString(param->sdp);
    processor_->SendSignaling(kSignalPub, url, param, kNuboPub, tag, 1, true);
    NETSDK_LOG(kSource, kNetsdkLogInfo, t, "[first_frame] NuboSignaling Pub, url=%s",
               Masked(url).c_str());
    NETSDK_LOG(kSource, kNetsdkLogInfo, t, "[first_frame] Pub NuboSignaling, mini_sdp=%s",
               sdp_text.c_str());
  } else {
    auto* param = new SubscribeParam();
    BuildSubParam(param, &stream, processor_->cookie(), ToPairs(msg.ext_requests), t);
    // The extension, with its header-extension pairs, is written even for an empty mini-SDP.
    param->extension.session.present = 1;
    sdp_text = MiniSdpToString(param->sdp);
    processor_->SendSignaling(kSignalSub, url, param, kNuboSub, tag, 1, true);
    NETSDK_LOG(kSource, kNetsdkLogInfo, t, "[first_frame] NuboSignaling Sub, url=%s",
               Masked(url).c_str());
    NETSDK_LOG(kSource, kNetsdkLogInfo, t, "[first_frame] NuboSignaling Sub, mini_sdp=%s",
               sdp_text.c_str());
  }
  return 0;
}

int NuboSignaling::Subscribe(const StreamSubMsg& msg, const std::string& tag) {
  return SendStream(false, msg, tag);
}

int NuboSignaling::Publish(const StreamPubMsg& msg, const std::string& tag) {
  return SendStream(true, msg, tag);
}

// Common path of both update calls. Unlike SendStream it passes neither cookie nor extension
// pairs; the builder gets the list of updates together with the stream.
int NuboSignaling::SendUpdate(bool publish, const StreamUpdateMsg& msg, const std::string& tag) {
  const std::string url = msg.param.url;
  const char* t = tag.c_str();
  // A copy, because the builders take a mutable stream and the message is const.
  StreamParam stream = msg.param;
  auto* param = new UpdateParam();
  if (publish) {
    BuildPubUpdParam(param, msg.updates, &stream, t);
  } else {
    BuildSubUpdParam(param, msg.updates, &stream, t);
  }
  // Taken before the send: the record belongs to the processor from then on.
  const std::string sdp_text = MiniSdpToString(param->sdp);
  processor_->SendSignaling(publish ? kSignalPubUpdate : kSignalSubUpdate, url, param,
                            publish ? kNuboPubU : kNuboSubU, tag, 1, true);
  NETSDK_LOG(kSource, kNetsdkLogInfo, t,
             publish ? "NuboSignaling PubUpdate, url=%s" : "NuboSignaling SubUpdate, url=%s",
             Masked(url).c_str());
  NETSDK_LOG(
      kSource, kNetsdkLogInfo, t,
      publish ? "NuboSignaling PubUpdate, mini_sdp=%s" : "NuboSignaling SubUpdate, mini_sdp=%s",
      sdp_text.c_str());
  return 0;
}

int NuboSignaling::SubscribeUpdate(const StreamSubUpdateMsg& msg, const std::string& tag) {
  return SendUpdate(false, msg, tag);
}

int NuboSignaling::PublishUpdate(const StreamPubUpdateMsg& msg, const std::string& tag) {
  return SendUpdate(true, msg, tag);
}

// Common path of Unsubscribe and Unpublish. It reports success to the callback from inside the
// call, before returning to the caller, so the caller must be ready for that re-entry. Without a
// callback the stop is still sent.
int NuboSignaling::SendStop(bool publish, const std::string& url, const std::string& tag) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             publish ? "Send command unpub, url=%s" : "send unsub cmd, url=%s",
             Masked(url).c_str());
  auto* stop = new StopParam();
  stop->url = url;
  // Done before the send, so that the stop command itself is not among the commands for this URL
  // that get cleared.
  processor_->ClearSignaling(url);
  processor_->SendSignaling(publish ? kSignalUnpub : kSignalUnsub, url, stop, kNuboStop, tag, 1,
                            false);
  if (callback_ != nullptr) {
    // Reported at once: the server's answer is not waited for.
    const SignalCommonStatus none;
    if (publish) {
      callback_->OnUnpublish(url, 0, tag, none);
    } else {
      callback_->OnUnsubscribe(url, 0, tag, none);
    }
  }
  return 0;
}

int NuboSignaling::Unsubscribe(const std::string& url, const std::string& tag) {
  return SendStop(false, url, tag);
}

int NuboSignaling::Unpublish(const std::string& url, const std::string& tag) {
  return SendStop(true, url, tag);
}

// Encodes a QoS record as a notification body and sends it. Returns -1 and sends nothing for a
// null record, an unknown kind or an upstream message code other than 3, and 0 once the
// notification has been handed to the processor.
int NuboSignaling::SendRtcpNotify(const NotifySendMsg& msg) {
  QosMsgParamBase* record = msg.param;
  if (record == nullptr) return -1;
  record->AddRef();  // held for the call
  TLVWriter items;
  uint8_t type = 0;
  // Failures are kept here and not returned at once, so that each path after AddRef reaches the
  // Release at the end. An early return added below would leak the reference.
  int result = 0;
  if (record->kind == kQosMsgKindUpStream) {
    // The cast relies on kind alone, so a record's kind must match its real class.
    const auto* up = static_cast<const QosMsgParamUpStream*>(record);
    if (up->msg_code != kUpStreamRangesCode) {
      NETSDK_LOG(kSource, kNetsdkLogError, "",
                 "NuboSignaling::SendRtcpNotify Error, not support upstreaminfo msgcode=%d.",
                 up->msg_code);
      result = -1;
    } else {
      // The body is the code as tag 9, then one tag-10 item per stream with a nested list inside.
      // With three bytes of tag and length per item, a stream takes 3 + 7 + 3 * 5 = 25 bytes, so
      // two streams give 4 + 50 = 54. With no streams the four-byte code item is sent alone.
      items.PutU8(9, kUpStreamRangesCode);
      for (const auto& entry : up->streams) {  // ascending SSRC
        TLVWriter stream;
        stream.PutU32(3, entry.second.ssrc);
        stream.PutU16(13, entry.second.begin_real_sn);
        stream.PutU16(14, entry.second.end_real_sn);
        stream.PutU16(15, entry.second.recv_real_sn_cnt);
        items.PutBytes(10, stream.data(), stream.size());
      }
      type = kNotifyUpStream;
    }
  } else if (record->kind == kQosMsgKindModifyCodec) {
    const auto* codec = static_cast<const QosMsgParamModifyCodec*>(record);
    // Written by length, without a terminating zero.
    items.PutBytes(1, reinterpret_cast<const uint8_t*>(codec->msid.data()), codec->msid.size());
    // Exactly one of the two tags is written, with value 1 either way: the tag carries the choice,
    // not the value.
    if (codec->remove_ns != 0) {
      items.PutU8(4, 1);
    } else {
      items.PutU8(2, 1);
    }
    type = kNotifyModifyCodec;
  } else {
    result = -1;
  }
  if (result == 0) {
    // The notification gets its own copies of the values, so it does not depend on the QoS record
    // after the Release below.
    auto* notify = new NotifyParam();
    notify->ssrc = record->ssrc;
    notify->type = type;
    // Assigned with an explicit length, because the encoded items contain zero bytes that would
    // end a C string early.
    notify->body.assign(reinterpret_cast<const char*>(items.data()), items.size());
    notify->need_ack = record->need_ack;
    processor_->SendSignaling(kSignalNoti, "", notify, kNuboNoti, "", 0, true);
  }
  record->Release();
  return result;
}

void NuboSignaling::OnTimer() { processor_->OnTimer(); }

// The DISC command goes out first, while the cookie is still set; only then are the cookie and the
// signaling state cleared. The callback hears of the disconnect at once, without waiting for an
// answer.
void NuboSignaling::Disconnect() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "sig disconnected");
  processor_->SendSignaling(kSignalDisc, "", new CodeParam(), kNuboDisc, "", 0, true);
  processor_->ClearCookie();
  processor_->ClearSignaling("");
  if (callback_ != nullptr) callback_->OnMessage("", kMsgClientDisconnect, nullptr, 0, 0, 0, "");
}

// Returns -1 for a null message, otherwise whatever the processor returns.
int NuboSignaling::OnReceiveRtcpMsg(Msg* msg) {
  if (msg == nullptr) return -1;
  return processor_->OnReceiveRtcpMsg(msg);
}

void NuboSignaling::ReceiveJoinInfo(const JoinInfoMsg* msg) {
  if (msg == nullptr) return;
  // The join info is handed over before the hold on commands is lifted below.
  processor_->ReceiveJoinInfo(msg->info);
  // Commands are no longer held back while connecting.
  processor_->set_server_type(0);
}

bool NuboSignaling::RtpHeaderExtensionIsAudio(int32_t type) {
  return IsAudioRtpHeaderExtension(static_cast<uint32_t>(type));
}

bool NuboSignaling::RtpHeaderExtensionIsVideo(int32_t type) {
  return IsVideoRtpHeaderExtension(static_cast<uint32_t>(type));
}

// Accepts a configuration as a whole or not at all. The values are logged before the check, so a
// rejected set can still be seen in the log.
void NuboSignaling::RegisterConfig(const SignalingConfig& config) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "",
             "signal config, heartbeat=[%d, %d], sfu conn=%d, signal=[%d, %d]",
             config.heartbeat_response_timeout, config.heartbeat_retransmission_interval,
             config.sfu_connect_timeout, config.signal_response_timeout,
             config.signal_retransmission_interval);
  // Each value must be at least 1. A single bad one discards the others too: with a connect
  // timeout of 0 and four valid values, all five fall back to their defaults.
  if (config.heartbeat_response_timeout < 1 || config.heartbeat_retransmission_interval < 1 ||
      config.sfu_connect_timeout < 1 || config.signal_response_timeout < 1 ||
      config.signal_retransmission_interval < 1) {
    NETSDK_LOG(kSource, kNetsdkLogError, "", "invalid signaling config, change to default");
    config_ = SignalingConfig();
    return;
  }
  config_ = config;
}

// A role other than 1 or 2 reaches the processor as 0. The log keeps the value as given, so role 7
// is logged as 7 with an empty name while the processor gets 0.
void NuboSignaling::SetClientRole(uint8_t role) {
  const bool known = role == kRoleAnchor || role == kRoleAudience;
  processor_->set_client_role(known ? role : 0);
  const char* name = role == kRoleAnchor ? "anchor" : role == kRoleAudience ? "audience" : "";
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "client role, original value=%d, name=%s", role, name);
}

void NuboSignaling::OnTransportStatistic(const TransportStatisticMsg& stats) {
  // Any traffic received in the period counts as liveness.
  if (stats.period_recv_packets != 0) processor_->RefreshLiveness();
}

// From here on the methods receive the processor's events and pass them to callback_; without a
// callback the event is dropped. The empty string added at the end is the slot that
// OnNuboSignalConnected fills with the trace id.
void NuboSignaling::OnMessage(const std::string& tag, int code, const uint8_t* data, int length,
                              int64_t param1, int64_t param2) {
  if (callback_ != nullptr) callback_->OnMessage(tag, code, data, length, param1, param2, "");
}

void NuboSignaling::OnPublishResult(const StreamParam& stream, int result,
                                    const RtpExtensionList& audio_exts,
                                    const RtpExtensionList& video_exts, const std::string& tag,
                                    const SignalCommonStatus& status) {
  if (callback_ != nullptr) {
    callback_->OnPublishResult(stream, result, audio_exts, video_exts, tag, status);
  }
}

void NuboSignaling::OnSubscribeResult(const StreamParam& stream, int result,
                                      const RtpExtensionList& audio_exts,
                                      const RtpExtensionList& video_exts, const std::string& tag,
                                      const SignalCommonStatus& status) {
  if (callback_ != nullptr) {
    callback_->OnSubscribeResult(stream, result, audio_exts, video_exts, tag, status);
  }
}

void NuboSignaling::OnSubscribeUpdate(const StreamParam& stream, int result, const std::string& tag,
                                      const SignalCommonStatus& status) {
  if (callback_ != nullptr) callback_->OnSubscribeUpdate(stream, result, tag, status);
}

void NuboSignaling::OnUnsubscribe(const std::string& url, int result, const std::string& tag,
                                  const SignalCommonStatus& status) {
  if (callback_ != nullptr) callback_->OnUnsubscribe(url, result, tag, status);
}

void NuboSignaling::OnPublishUpdate(const StreamParam& stream, int result, const std::string& tag,
                                    const SignalCommonStatus& status) {
  if (callback_ != nullptr) callback_->OnPublishUpdate(stream, result, tag, status);
}

void NuboSignaling::OnUnpublish(const std::string& url, int result, const std::string& tag,
                                const SignalCommonStatus& status) {
  if (callback_ != nullptr) callback_->OnUnpublish(url, result, tag, status);
}

void NuboSignaling::OnSendByteData(avbase::ReferCountedObject<avbase::Buffer>* buffer,
                                   bool connect) {
  // The receiver expects an integer, so the connect flag is turned into 1 or 0.
  if (callback_ != nullptr) callback_->OnSendByteData(buffer, connect ? 1 : 0);
}

void NuboSignaling::OnQosMessage(const std::string& tag, int code, QosMsgParamBase* param) {
  if (callback_ != nullptr) callback_->OnQosMessage(tag, code, param);
}

void NuboSignaling::OnNuboSignalConnected(const std::string& trace_id) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, "", "sig connected");
  if (callback_ != nullptr) callback_->OnMessage("", kMsgConnected, nullptr, 0, 0, 0, trace_id);
}

// The error code travels as the first numeric parameter, beside the fixed code for a lost
// connection. OnSignalingAbort uses the same slot for its constant -4.
void NuboSignaling::OnSignalingError(int code) {
  if (callback_ != nullptr) {
    callback_->OnMessage("", kMsgConnectionLost, nullptr, 0, code, 0, "");
  }
}

void NuboSignaling::OnFirstTempResponse() {
  if (callback_ != nullptr) callback_->OnFirstTempResponse();
}

void NuboSignaling::OnSignalingAbort() {
  if (callback_ != nullptr) callback_->OnMessage("", kMsgAbort, nullptr, 0, kAbortCode, 0, "");
}

void NuboSignaling::OnMobilityResult(const std::string& domain, const std::string& session_id,
                                     const std::string& nonce, const SignalCommonStatus& status) {
  if (callback_ != nullptr) callback_->OnMobilityResult(domain, session_id, nonce, status);
}

void NuboSignaling::OnSlbIpChange(const std::string& ip, uint16_t port) {
  if (callback_ != nullptr) callback_->OnSlbIpChange(ip, port);
}

void NuboSignaling::OnTransportSnAcked(uint16_t sn) {
  if (callback_ != nullptr) callback_->OnTransportSnAcked(sn);
}

void NuboSignaling::OnSignalingResend() {
  if (callback_ != nullptr) callback_->OnSignalingResend();
}

}  // namespace nubo
}  // namespace qivnet
