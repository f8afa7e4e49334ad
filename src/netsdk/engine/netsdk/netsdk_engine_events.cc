// The engine's handlers of what it did not ask for: signaling callbacks and stop notices,
// network-change advice, address pushes and mobility answers, and the report of the requests
// still open at a reset. All run on the engine's thread; host callbacks without `mutex_`.
#include <cinttypes>
#include <vector>

#include "common/rtcore/rtc_base/scoped_refptr.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/common/statistic_helper.h"
#include "netsdk/engine/netsdk/netsdk_engine.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace qivnet {
namespace {

// Reacts to messages from the plugins by updating engine and stream state, passing work on to the
// QoS or transport plugin and telling the host. OnSignalingCallback sorts by type: stop notices go
// to OnNotifyStopRequest, QoS records to the QoS plugin, and the remaining known types mostly
// become media events. ip_switching_ is raised there and lowered by a failed switch or by
// OnMobility. NotifySignalingStream collects open requests, which OnResetCallBack later reports as
// failed. Server addresses and configuration are used under mutex_, which is released before the
// host is called, because a host that calls Publish from its callback would lock it again.
constexpr char kSource[] = "netsdk_engine.cc";

// Signaling callback types.
constexpr int32_t kCallbackConnectBroken = 1;
constexpr int32_t kCallbackIpSwitch = 2;
constexpr int32_t kCallbackNotifyStop = 3;
constexpr int32_t kCallbackTemporaryResponse = 6;
constexpr int32_t kCallbackQosFirst = 7;
constexpr int32_t kCallbackDownStream = 10;
constexpr int32_t kCallbackConnected = 11;

// The code of a connection loss that ends a failed address switch.
constexpr int32_t kMobilityFailCode = -10;
// The code every request still open at a reset is reported with.
constexpr int kResetResultCode = -13;

// Event type of each signaling callback type 0 to 14; -1 for types without an event.
int32_t EventTypeOfCallback(int32_t type) {
  // The callback type is the index, so the order of the entries matters: type 2 gives 21, types 1
  // and 4 both give 24, and type 15 is past the end and gives -1. OnSignalingCallback looks up
  // only types 1, 2, 4 and 11 to 14, which all have an event.
  static const int32_t kTable[] = {23, 24, 21, 18, 24, 20, -1, -1, 17, 19, 16, 22, 26, 25, 28};
  if (type < 0 || type >= static_cast<int32_t>(sizeof(kTable) / sizeof(kTable[0]))) return -1;
  return kTable[type];
}

// Writes the source URL of the stream each entry's SSRC belongs to into the entry.
void FillEntryUrls(StreamInfoManager* streams, std::vector<QosNotifyStreamInfo>* entries) {
  // An SSRC that leads to no stream leaves the entry's text as it came.
  for (QosNotifyStreamInfo& entry : *entries) {
    StreamInfoRef stream = streams->GetStreamInfo(streams->GetStreamIdBySsrc(entry.ssrc));
    if (stream) entry.text = stream->source_url;
  }
}

}  // namespace

// Types 3, 6 and 7 to 10 are finished inside the switch and return. The types that break out of it
// share the event code below, so a new type that needs a plain event only needs a case that breaks
// and a table entry.
void NetsdkEngine::OnSignalingCallback(Msg* msg) {
  auto* callback_msg = static_cast<SignalingCallbackMsg*>(msg);
  const int32_t type = callback_msg->code;
  // Held for the whole handler; the message keeps its own reference too.
  rtc::scoped_refptr<QosMsgParamBase> param(callback_msg->qos);
  switch (type) {
    case kCallbackNotifyStop:
      OnNotifyStopRequest(msg);
      return;
    case kCallbackTemporaryResponse:
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][event] receive temporary response.");
      return;
    case kCallbackQosFirst:
    case kCallbackQosFirst + 1:
    case kCallbackQosFirst + 2:
    case kCallbackDownStream: {
      // The kind is tested as well as the type because the cast below relies on it. A type 10
      // message with no record or another kind is still forwarded to the QoS plugin, but gets no
      // URLs and raises no event.
      const bool downstream =
          type == kCallbackDownStream && param && param->kind == kQosMsgKindDownStream;
      // The URLs go in before the record is shared with the QoS plugin's thread.
      if (downstream) {
        auto* record = static_cast<QosMsgParamDownStream*>(param.get());
        FillEntryUrls(&streams_, &record->pub_streams);
        FillEntryUrls(&streams_, &record->sub_streams);
      }
      // Messages are handed over with the post: nothing here deletes one or touches it afterwards.
      auto* notify = new QosNotifyMsg(param.get());
      notify->tag = msg->tag;
      PostMsgTo(notify, qos_->GetAddr());
      if (downstream) {
        NuboNotifyInfo event(param.get());
        RaiseMediaEvent(&event, "[n_eng][event] cb cost for ondownstream");
      }
      return;
    }
    case kCallbackConnected: {
      // Once connected, the fallback to TCP is ruled out: OnStreamAnswer reads degrade_done and
      // treats a later response timeout as an ordinary failure.
      std::lock_guard<std::mutex> lock(mutex_);
      config_.degrade_done = true;
      break;
    }
    case kCallbackConnectBroken:
    case kCallbackIpSwitch:
    case 4:
    case 12:
    case 13:
    case 14:
      break;
    default:  // 5 and unknown types
      return;
  }
  NetEventBase event;
  event.evt = EventTypeOfCallback(type);
  event.url = callback_msg->url;
  event.trace = callback_msg->text;
  {
    // TransPortConnectRequest rewrites this pair on whichever thread asks for a connection, so
    // both are copied under one lock to keep address and port from the same connection. The inner
    // scope ends the lock before the host is called.
    std::lock_guard<std::mutex> lock(mutex_);
    event.server = connected_ip_;
    event.port = static_cast<int32_t>(connected_port_);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][event] OnSignalingCallback type=%d param1=%lld url=%s", event.evt,
             static_cast<long long>(callback_msg->param1), rtc::LoggableUrl(event.url).c_str());
  if (type == kCallbackIpSwitch) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][event] begin ip switching");
    // Stays set until OnMobility reports success or a connection loss arrives with code -10. A
    // loss with another code leaves the flag as it is.
    ip_switching_ = true;
  } else if (type == kCallbackConnectBroken) {
    // For a connection loss, param1 is the reason: -10 reaches the host as event.code -10 and also
    // ends the switch.
    event.code = static_cast<int32_t>(callback_msg->param1);
    if (event.code == kMobilityFailCode) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "[n_eng][event] end ip switching for mobility fail");
      ip_switching_ = false;
    }
  }
  RaiseMediaEvent(&event, "[n_eng][event] cb cost for mediaev");
}

// Looks the stream up by URL, marks it stopped, takes its id, then tells the QoS plugin and the
// host in that order. An unknown URL or an id that can't be taken ends the handler before either
// of them hears of the stop.
void NetsdkEngine::OnNotifyStopRequest(Msg* msg) {
  auto* callback_msg = static_cast<SignalingCallbackMsg*>(msg);
  const std::string& url = callback_msg->url;
  const std::string log_url = rtc::LoggableUrl(url);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][event]recv notify stop, url=%s",
             log_url.c_str());
  StreamInfoRef stream = streams_.FindStreamInfoByUrl(url);
  if (!stream) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
               "Stream info not found in stop notify, invalid url=%s", log_url.c_str());
    return;
  }
  stream->param.PrintWithTitle("Engine on stop stream", stream->inv.c_str());
  ServerNotifyStopEvent event;
  event.evt = kNetEventServerNotifyStop;
  // Read before the next line overwrites it, so that the host learns what the stream was doing
  // when the stop arrived.
  event.st = stream->GetStatus();
  stream->SetStatus(kStreamStopped);
  // The stream is marked stopped before its id is taken, the same order as UnPublish followed by
  // OnUnPublish. The local reference is still needed for the event fields further down.
  const int32_t stream_id = streams_.TakeStoppedStreamId(url);
  if (stream_id < 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "Stream info not found in stop notify, stream_id=%d, invalid url=%s",
               stream->param.stream_id, log_url.c_str());
    return;
  }
  auto* unsub = new StreamUnsubMsg();
  unsub->tag = msg->tag;
  unsub->url = url;
  PostMsgTo(unsub, qos_->GetAddr());

  event.url = url;
  event.stream_id = stream_id;
  event.stop_code = static_cast<int32_t>(callback_msg->param1);
  event.is_pub = stream->service == kServicePublish ? 1 : 0;
  event.sst = stream->signal_status.sst;
  event.set = stream->signal_status.set;
  event.nt = callback_msg->param2;
  event.first_packet_tracks = stream->track_ids;
  // Only the log gets the masked URL, the host receives the full one. The level is tested first to
  // spare the copy and the formatting when the line would not be written.
  if (NetsdkLogger::Instance().ShouldLog(kNetsdkLogInfo)) {
    ServerNotifyStopEvent masked = event;
    masked.url = log_url;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "notify stop event=%s", masked.ToString().c_str());
  }
  RaiseMediaEvent(&event, "[n_eng][event] cb cost for notify stop");
}

// Works only for a connected engine whose transport_type and trans_default_type are both 0.
// Degrade sets transport_type to 1, so after the fallback each advice is refused here.
void NetsdkEngine::OnNetworkDetection(Msg* msg) {
  const int32_t mode = static_cast<QosNetChangeMsg*>(msg)->mode;
  std::unique_lock<std::mutex> lock(mutex_);
  const int32_t transport_type = config_.transport_type;
  const int32_t default_type = config_.trans_config.trans_default_type;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][event] recv net detection, engine_state=%d, trans_default_type=%d, "
             "transport_type=%d, ip_switching=%d, mode=%d",
             state_.load(), default_type, transport_type, ip_switching_.load() ? 1 : 0, mode);
  if (state_.load() != kEngineConnected) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "Engine is not connected, state=%d",
               state_.load());
    return;
  }
  if (default_type != 0 || transport_type != 0) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "not allow to switch udp port");
    return;
  }
  std::string ip;
  uint32_t port = 0;
  bool found = false;
  if (mode == 0) {
    // Mode 0 sends the change whatever GetServer returns, while modes 1 and 2 send it only when
    // their GetServer call succeeds. With another mode, such as 3, found stays false and no
    // message is built.
    GetServer(&servers_, &ip, &port, false);
    found = true;
  } else if (mode == 1 || mode == 2) {
    found = GetServer(&servers_, &ip, &port, true);
  }
  // All that is needed from the shared fields is now in locals, so the lock can go before the host
  // is called below.
  lock.unlock();
  if (!found) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[n_eng][event] finish net detection, qos_mode=%d, trans_msg=0", mode);
    return;
  }
  auto* change = new TransportSocketChangeMsg();
  change->mode = mode;
  change->ip = ip;
  change->port = port;

  NetDetectEvent event;
  event.evt = kNetEventNetDetect;
  event.trans = transport_type;
  event.tdt = default_type;
  event.ss = mode;
  event.server_address = ip;
  event.server_port = static_cast<int32_t>(port);
  if (callback_ != nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "net detect event:%s", event.ToString().c_str());
    RaiseMediaEvent(&event, "[n_eng][event] cb cost for net detect");
  }
  // Written before the post, because the pointer no longer belongs to this handler afterwards. The
  // host has already seen its event when the transport gets the message.
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][event] finish net detection, qos_mode=%d, trans_msg=%p", mode,
             static_cast<void*>(change));
  PostMsgTo(change, transport_->GetAddr());
}

void NetsdkEngine::OnMobility(Msg* msg) {
  auto* result = static_cast<SignalingMobilityResult*>(msg);
  // The session id is a credential of the refresh: only its presence shows.
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][event] end ip switching for mobility ok, ip_switching=%d, domain=%s "
             "sessionid=%s nonce=%s signal_cost_time=%lld send_cnt=%d",
             ip_switching_.load() ? 1 : 0, rtc::LoggableUrl(result->domain).c_str(),
             result->session_id.empty() ? "" : "***", result->nonce.c_str(),
             static_cast<long long>(result->status.sct), static_cast<int>(result->status.stc));
  // Cleared after the log line, which shows whether a switch was running, and before the callback
  // check, so the switch also ends without a host callback.
  ip_switching_ = false;
  if (callback_ == nullptr) return;
  MobilityResult mobility;
  mobility.domain = result->domain;
  mobility.session_id = result->session_id;
  mobility.nonce = result->nonce;
  mobility.status = result->status;
  // Measures until it leaves scope, so it has to be declared before the callback it times.
  TimeCost cost("[n_eng][event] cb cost for mobility", 0);
  callback_->OnMobility(mobility);
}

// Stores the new address, resets the transport and connects again for the first stream. The reset
// is posted ahead of the connect request, since a reset that came second would hit the new
// connection.
void NetsdkEngine::OnRemoteIpChange(Msg* msg) {
  auto* change = static_cast<SignalingSlbIpChangeMsg*>(msg);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "netsdk engine remote ip change.");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ip_ = change->ip;
    remote_port_ = change->port;
  }
  // The old connection's queued traffic must not reach the transport after its reset.
  transport_->Flush();
  Plugin* plugins[] = {signaling_.get(), transport_.get(), qos_.get(), this};
  for (Plugin* plugin : plugins) plugin->SetMessagePostEnable(false);
  PostMsgTo(new PluginResetMsg(), transport_->GetAddr());
  for (Plugin* plugin : plugins) plugin->SetMessagePostEnable(true);

  // The connect request needs a URL key and an inv. Without a stream offering both, the new
  // address is stored and the transport reset, but no connection is requested.
  const std::string key = streams_.FirstStreamKey();
  const std::string inv = streams_.FirstInv();
  if (!key.empty() && !inv.empty()) {
    // The two calls below write join_, connected_ip_ and connected_port_ without locking, so the
    // caller has to hold mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream_mode_ == 0) SendJoinInfo2Signaling(key, remote_ip_);
    TransPortConnectRequest(key, remote_ip_, remote_port_, inv);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "netsdk engine on remote ip change done.");
}

// Changes no status and posts nothing: the caller owns the returned message. Null means that there
// is no host callback or no open request.
std::unique_ptr<EngineResetCallBackMsg> NetsdkEngine::NotifySignalingStream() {
  if (callback_ == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "invalid callback");
    return nullptr;
  }
  std::vector<StreamInfoRef> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.GetStreamsByStatus({kStreamRequestSent, kStreamUpdateRequested}, &open);
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "notify signaling stream, size=%zu", open.size());
  }
  if (open.empty()) return nullptr;
  return std::unique_ptr<EngineResetCallBackMsg>(new EngineResetCallBackMsg(std::move(open)));
}

void NetsdkEngine::OnResetCallBack(Msg* msg) {
  auto* report = static_cast<EngineResetCallBackMsg*>(msg);
  if (callback_ == nullptr || report->streams.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "invalid param, cb=%p, msg=%p",
               static_cast<void*>(callback_), static_cast<void*>(msg));
    return;
  }
  int calls = 0;
  for (const StreamInfoRef& stream : report->streams) {
    const int32_t status = stream->GetStatus();
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "reset callback: service=%d, status=%d, param=%s",
               stream->service, status, stream->param.ToLogString().c_str());
    // Time passes between collecting and reporting, so the status is checked again. Of three
    // collected streams, one answered meanwhile is skipped, and the last log line shows size=3 and
    // cb_cnt=2.
    if (status != kStreamRequestSent && status != kStreamUpdateRequested) continue;
    // Set before the host is told, so a late answer finds a status its handler refuses and the
    // host gets no second result for the request.
    stream->SetStatus(kStreamFailed);
    PublishResult result;
    result.inv = stream->inv;
    result.param = stream->param;
    const bool pub = stream->service == kServicePublish;
    // Uses the status read before it was changed to failed. A publish stream with an update
    // pending therefore goes to OnPublishUpdate with -13, and one waiting for its first answer to
    // OnPublish.
    const bool update = status == kStreamUpdateRequested;
    ++calls;
    if (pub && !update) {
      TimeCost cost("cb cost for onpub", 0);
      callback_->OnPublish(result, kResetResultCode);
    } else if (pub) {
      TimeCost cost("cb cost for onpubupd", 0);
      callback_->OnPublishUpdate(result, kResetResultCode);
    } else if (!update) {
      TimeCost cost("cb cost for onsub", 0);
      callback_->OnSubscribe(result, kResetResultCode);
    } else {
      TimeCost cost("cb cost for onsubupd", 0);
      callback_->OnSubscribeUpdate(result, kResetResultCode);
    }
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "finish reset callback, total size=%zu, cb_cnt=%d",
             report->streams.size(), calls);
}

}  // namespace qivnet
