/*
 * Brings the engine and its four plugins up and down, and routes the messages that come back from
 * them. The constructor allocates the plugins; Start registers them with the Dispatcher, wires
 * their addresses and then posts their first messages. Stop and Reset change the state and empty
 * the tables under mutex_, release it, and only then disconnect signaling and wait for its queue.
 * The atomic state_ is the common gate: below kEngineStarted, OnProcessMsg drops messages and
 * received packets are refused. Transport and signaling statistics are kept as they arrive and
 * merged into the next media statistics event before the host sees it.
 */
#include "netsdk/engine/netsdk/netsdk_engine.h"

#include <new>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/statistic_helper.h"
#include "netsdk/common/thread/dispatcher.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "netsdk_engine.cc";

// The thread names are suffixes: Start puts the engine's own name in front, and plugins registered
// under the same full name share a thread.
constexpr char kEngineThread[] = "engine_sig";
constexpr char kTransportThread[] = "trans_qos";
constexpr char kDnsThread[] = "dns";
constexpr int kEngineTimerMs = 15;
constexpr int kSignalingTimerMs = 50;
constexpr int kQosTimerMs = 15;
// Least time between two work reports of OnTime, which itself is called on the much shorter
// kEngineTimerMs timer.
constexpr int64_t kWorkStatsIntervalMs = 5000;
// Event callbacks slower than this are logged.
constexpr int64_t kSlowEventMs = 100;

}  // namespace

// Allocates without throwing, so a failed plugin shows up as a null pointer that Start turns into
// -1. Nothing is registered here; the engine stays in kEngineStopped until Start.
NetsdkEngine::NetsdkEngine(const JoinInfo& join, bool communication_mode) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][inf]Create netsdk engine addr=%p stream_mode=%s", static_cast<void*>(this),
             communication_mode ? "rtc" : "vyx");
  // Set before the plugins are created, because the signaling plugin gets this value in its
  // constructor: 0 for communication mode, 1 otherwise.
  stream_mode_ = communication_mode ? 0 : 1;
  std::lock_guard<std::mutex> lock(mutex_);
  SetPluginName(mutable_addr(), "NetsdkEngine");
  signaling_.reset(new (std::nothrow) SignalingPlugin(static_cast<int>(stream_mode_)));
  transport_.reset(new (std::nothrow) TransportPlugin());
  dns_.reset(new (std::nothrow) DnsPlugin());
  config_.ParseConfiguration(join.options);
  qos_.reset(new (std::nothrow) QosPlugin(join.options, join.qos_option));
  remote_port_ = kDefaultServerPort;
  state_ = kEngineStopped;
  join_ = join;
  join_.options.clear();  // read once above; the join message carries no configuration
  last_stats_ms_ = 0;
  udp_switching_tcp_ = false;
  ip_switching_ = false;
  connected_ip_.clear();
  connected_port_ = 0;
}

// An engine whose Start returned -1 is still in kEngineStopped, so Stop is skipped and its missing
// plugins are not dereferenced.
NetsdkEngine::~NetsdkEngine() {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[n_eng][inf]destroy netsdk engine=%p, state=%d, transport=%p, signal=%p, dns=%p, "
             "qos=%p",
             static_cast<void*>(this), state_.load(), static_cast<void*>(transport_.get()),
             static_cast<void*>(signaling_.get()), static_cast<void*>(dns_.get()),
             static_cast<void*>(qos_.get()));
  // Deleting plugins that are still registered would leave their threads calling freed objects.
  if (state_.load() > kEngineStopped) Stop();
  // Taken only after Stop has returned: Stop locks the same mutex, and a std::mutex must not be
  // locked twice by one thread.
  std::lock_guard<std::mutex> lock(mutex_);
  signaling_.reset();
  transport_.reset();
  dns_.reset();
  qos_.reset();
}

// Checks for missing plugins before touching the state, so a failed call leaves the engine
// stopped. After a Stop it can be called again, since the plugins live until the destructor.
int NetsdkEngine::Start(void* user_data, QivNetCallBack* callback,
                        VideoPacketCallback* video_callback, AudioPacketCallback* audio_callback) {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  if (!signaling_ || !transport_ || !dns_ || !qos_) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Netsdk failed to started, not enough memory ");
    return -1;
  }
  {
    // The test and the change of state share one lock, so a second Start finds the engine running
    // and returns 0 without registering anything twice.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() > kEngineStopped) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "only support to start once, state=%d",
                 state_.load());
      return 0;
    }
    // Raised before any plugin is registered, because OnProcessMsg discards whatever arrives while
    // the state is below kEngineStarted.
    state_ = kEngineStarted;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][inf]start engine=%p, media callback=%p",
             static_cast<void*>(this), static_cast<void*>(video_callback));
  // The callbacks are stored before the registration and the first posts below, so a handler on
  // the engine thread finds them already set. They are not owned and must outlive the running
  // engine.
  callback_ = callback;
  video_callback_ = video_callback;
  audio_callback_ = audio_callback;
  // With 0 here the next OnTime measures from clock zero instead of from the last report of an
  // earlier run.
  last_stats_ms_ = 0;
  // A Stop closed the gates; a started engine sends media again.
  SetMediaPostEnable(true);
  // Set through the class rather than on one thread, and ahead of the registrations below.
  PluginThread::SetMsgQueueSize(config_.msg_queue_size);

  Dispatcher& dispatcher = Dispatcher::Instance();
  const std::string& prefix = name();
  // The engine and signaling use the same thread name with different timers, 15 ms and 50 ms.
  // Their handlers therefore take turns on one thread, which is why a wait for the signaling queue
  // depends on the engine's handlers finishing.
  dispatcher.RegPlugin(this, prefix + kEngineThread, kPluginTypeThreaded, kEngineTimerMs);
  // The transport's timer interval comes from the configuration, while QoS on the same thread uses
  // a fixed one.
  dispatcher.RegPlugin(transport_.get(), prefix + kTransportThread, kPluginTypeThreaded,
                       config_.trans_config.timerInterval);
  dispatcher.RegPlugin(signaling_.get(), prefix + kEngineThread, kPluginTypeThreaded,
                       kSignalingTimerMs);
  dispatcher.RegPlugin(dns_.get(), prefix + kDnsThread, kPluginTypeSync, 0);
  dispatcher.RegPlugin(qos_.get(), prefix + kTransportThread, kPluginTypeThreaded, kQosTimerMs);

  // The wiring gives each plugin the addresses it posts to. For media, the transport is pointed at
  // QoS and QoS at the engine, which hands packets to the host; in the other direction QoS passes
  // its buffers to the transport. Signaling and the transport hold each other's address.
  transport_->SetSignalingProcessor(signaling_->GetAddr());
  transport_->SetEventAddr(GetAddr());
  signaling_->SetEventAddr(GetAddr());
  signaling_->SetTransportAddr(transport_->GetAddr());
  dns_->SetSinkAddr(GetAddr());
  dns_->SetEventAddr(GetAddr());
  qos_->SetEventAddr(GetAddr());
  qos_->SetMediaDataProcessor(GetAddr());
  qos_->SetBufferDataProcessor(transport_->GetAddr());
  qos_->SetSignalingProcessor(signaling_->GetAddr());
  transport_->SetMediaDataProcessor(qos_->GetAddr());

  // The two flags are 1 when a callback is absent: with only a video callback set, audio gets 1
  // and video 0. The cast from void* is unchecked, so user_data must be null or really point to an
  // AudioDecoderFactory.
  PostMsgTo(
      new QosHandlerLifeMsg(1, static_cast<AudioDecoderFactory*>(user_data),
                            audio_callback == nullptr ? 1 : 0, video_callback == nullptr ? 1 : 0),
      qos_->GetAddr());
  PostMsgTo(new SignalingConfigMsg(config_.signal_config), signaling_->GetAddr());
  PostMsgTo(new QosConfigMsg(config_.qos_config), qos_->GetAddr());
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][inf]start netsdk engine done");
  return 0;
}

// Returns 0 whether it stopped the engine or found it stopped already. Failed posts are only
// logged, so the teardown runs through to the end.
int NetsdkEngine::Stop() {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][inf]stop netsdk engine, engine state=%d",
             state_.load());
  {
    // The lock must end with this block. DisconnectSignaling waits for work on the engine thread,
    // and a handler there that wants mutex_ would otherwise never finish.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() <= kEngineStopped) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d",
                 state_.load());
      return 0;
    }
    // Lowered first, so messages still queued for the engine are dropped by OnProcessMsg and
    // received packets are refused while the plugins are taken down.
    state_ = kEngineStopped;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "Destroy all streams, stream size=%zu, ssrc size=%zu", streams_.StreamCount(),
               streams_.SsrcCount());
    streams_.Clear();
    ClearConnectionData();
  }
  Dispatcher& dispatcher = Dispatcher::Instance();
  dispatcher.UnregPlugin(dns_.get());
  // Closes the gates and drops queued media before the disconnect is posted, so the messages that
  // end the connection do not compete with packets nobody will use.
  SetMediaPostEnable(false);
  DisconnectSignaling();
  if (PostMsgTo(new TransportDisConnectMsg(), transport_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Post TransportDisConnectMsg msg failed");
  }
  // Counterpart of the life message in Start: 0 instead of 1, no decoder factory, and both
  // callbacks marked absent.
  PostMsgTo(new QosHandlerLifeMsg(0, nullptr, 1, 1), qos_->GetAddr());
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "Stop plugins, transport=%p, signal=%p, dns=%p, qos=%p",
             static_cast<void*>(transport_.get()), static_cast<void*>(signaling_.get()),
             static_cast<void*>(dns_.get()), static_cast<void*>(qos_.get()));
  // Unregistered only after their last messages were posted, with the engine itself at the end.
  // The plugin objects are not deleted here.
  dispatcher.UnregPlugin(qos_.get());
  dispatcher.UnregPlugin(transport_.get());
  dispatcher.UnregPlugin(signaling_.get());
  dispatcher.UnregPlugin(this);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "Stop netsdk engine done");
  return 0;
}

// Unlike Stop, keeps the plugins registered and wired, so new streams can be requested afterwards
// without another Start.
void NetsdkEngine::Reset() {
  RTC_DCHECK_ONE_CALLER(host_checker_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[n_eng][inf]reset netsdk engine, engine state=%d",
             state_.load());
  // Collected before the table is emptied; the message's references keep the records.
  std::unique_ptr<EngineResetCallBackMsg> report = NotifySignalingStream();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // On this early return the unique_ptr deletes the collected report, so a stopped engine sends
    // the host no reset results.
    if (state_.load() <= kEngineStopped) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d",
                 state_.load());
      return;
    }
    // An engine that was resolving (2) or connected (3) falls back to started (1), since its
    // connection is about to be dropped.
    state_ = kEngineStarted;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "Reset all streams, stream size=%zu, ssrc size=%zu", streams_.StreamCount(),
               streams_.SsrcCount());
    streams_.Clear();
  }
  // Not under the mutex: the wait for the signaling queue needs the engine's thread, whose
  // handlers take it.
  PluginReset(true);
  // Posted only now: queued before the wait above, the report would reach the host while its
  // thread is still blocked in Reset, and a host calling back into the kit would deadlock.
  if (report) PostMsgTo(report.release(), GetAddr());
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "reset netsdk engine, done");
}

// Must be called without mutex_, which it takes itself for the connection data. With
// disconnect_signaling false there is no wait for the signaling queue, and signaling only gets the
// reset message.
void NetsdkEngine::PluginReset(bool disconnect_signaling) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ClearConnectionData();
  }
  SetMediaPostEnable(false);
  if (disconnect_signaling) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "reset to disconnect signaling");
    DisconnectSignaling();
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "reset to disconnect socket");
  // The disconnect is posted ahead of the reset, so the transport is asked to close its socket
  // before it is told to reset.
  PostMsgTo(new TransportDisConnectMsg(), transport_->GetAddr());
  PostMsgTo(new PluginResetMsg(), transport_->GetAddr());
  PostMsgTo(new PluginResetMsg(), qos_->GetAddr());
  PostMsgTo(new PluginResetMsg(), signaling_->GetAddr());
  // Reopened once the resets are posted; this does not wait for the transport or QoS to have
  // handled them.
  SetMediaPostEnable(true);
}

// Returns to the values a new engine has, including port 1106. The join record, the configuration
// and the state are left alone, so the engine can connect again with the same join data.
void NetsdkEngine::ClearConnectionData() {
  remote_ip_.clear();
  remote_port_ = kDefaultServerPort;
  last_stats_ms_ = 0;
  udp_switching_tcp_ = false;
  ip_switching_ = false;
  connected_ip_.clear();
  connected_port_ = 0;
  ClearServers(&servers_);
}

// Dereferences the plugins without a check, so it may run only after Start has found them all
// present. DNS is left out because it is registered as synchronous, not threaded.
void NetsdkEngine::SetMediaPostEnable(bool enable) {
  Plugin* plugins[] = {signaling_.get(), transport_.get(), qos_.get(), this};
  for (Plugin* plugin : plugins) {
    plugin->SetMediaMessagePostEnable(enable);
    // The gate is closed before the queue is emptied; in the other order a packet posted in
    // between would stay queued.
    if (!enable) plugin->ClearMsgAllowedDiscard();
  }
}

// Posts the disconnect and blocks until the signaling queue has been worked off, even if the post
// failed. The caller must not hold mutex_ and must not be on the engine thread, which has to do
// that work.
void NetsdkEngine::DisconnectSignaling() {
  if (PostMsgTo(new SignalingDisconnectMsg(), signaling_->GetAddr()) != 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Post SignalingDisconnectMsg msg failed");
  }
  signaling_->WaitMsgsProcessed();
}

size_t NetsdkEngine::ServerCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return servers_.entries.size();
}

int32_t NetsdkEngine::transport_type() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.transport_type;
}

bool NetsdkEngine::degrade_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.degrade_done;
}

// Returns a copy made under the lock, so the caller never holds a reference into guarded data.
std::string NetsdkEngine::remote_ip() {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_ip_;
}

// The host may use the event only during the call: OnTime passes one from its own stack, and
// others belong to messages that are deleted after processing. With no callback set the event is
// dropped silently.
void NetsdkEngine::RaiseMediaEvent(NetEventBase* event, const char* label) {
  if (callback_ == nullptr || event == nullptr) return;
  // A named local, so its lifetime spans the whole host call below.
  TimeCost cost(label, kSlowEventMs);
  callback_->OnMediaEvents(event);
}

// Received media may reach the host only while the engine runs and with a packet.
bool NetsdkEngine::AcceptsReceivedPacket(uint32_t stream_id, uint32_t ssrc,
                                         const void* packet) const {
  if (state_.load() <= kEngineStopped) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d", state_.load());
    return false;
  }
  if (packet == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Packet is null, stream_id=%d, ssrc=%d",
               static_cast<int>(stream_id), static_cast<int>(ssrc));
    return false;
  }
  return true;
}

// Returns -1 for a stopped engine or a null packet, but 0 without a video callback: the packet
// then counts as accepted and is simply not delivered.
int NetsdkEngine::SendVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                                  avbase::ReferCountedObject<VideoPacket>* packet) {
  if (!AcceptsReceivedPacket(stream_id, ssrc, packet)) return -1;
  if (video_callback_ == nullptr) return 0;
  // Holds a reference for the length of the callback, so the packet cannot disappear while the
  // host reads it. A host that keeps the packet longer must take its own reference.
  rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> hold(packet);
  video_callback_->OnVideoPacket(stream_id, track_label, ssrc, packet);
  return 0;
}

// Follows the same rules as SendVideoPacket, with the audio callback deciding about delivery.
int NetsdkEngine::SendAudioPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                                  avbase::ReferCountedObject<AudioPacket>* packet) {
  if (!AcceptsReceivedPacket(stream_id, ssrc, packet)) return -1;
  if (audio_callback_ == nullptr) return 0;
  rtc::scoped_refptr<avbase::ReferCountedObject<AudioPacket>> hold(packet);
  audio_callback_->OnAudioPacket(stream_id, track_label, ssrc, packet);
  return 0;
}

// Chooses the handler by msg->id, and each static_cast below relies on that id matching the real
// message type. The message stays owned by the thread, so handlers must not keep pointers to it or
// post it on.
void NetsdkEngine::OnProcessMsg(Msg* msg) {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (msg == nullptr) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Msg is null");
    return;
  }
  // States 1 to 3 all pass; only a stopped engine drops messages. The atomic is read without
  // mutex_, as the handlers may take that lock themselves.
  if (state_.load() < kEngineStarted) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Engine is off working, state=%d", state_.load());
    return;
  }
  switch (msg->id) {
    case kMsgIdTransportStatistic: {
      auto* stats = static_cast<TransportStatisticMsg*>(msg);
      // Filled by position, so this list must keep the order of the fields in TransportStats:
      // received bytes and packets, sent bytes and packets, send failures, first as totals and
      // then for the period.
      trans_stats_ = {stats->total_recv_bytes,    stats->total_recv_packets,
                      stats->total_sent_bytes,    stats->total_sent_packets,
                      stats->total_send_failures, stats->period_recv_bytes,
                      stats->period_recv_packets, stats->period_sent_bytes,
                      stats->period_sent_packets, stats->period_send_failures};
      break;
    }
    case kMsgIdTransportEvent: {
      TransportEvent& event = static_cast<TransportEventMsg*>(msg)->event;
      NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
                 "[n_eng][event] recv trans event, udp_switcing_tcp=%d, %s",
                 udp_switching_tcp_.load() ? 1 : 0, event.ToString().c_str());
      // The first transport statistics event during a switch from UDP to TCP ends the switch;
      // other events leave the flag set. The host gets the event in either case.
      if (udp_switching_tcp_.load() && event.evt == kNetEventTransportStats) {
        udp_switching_tcp_ = false;
      }
      RaiseMediaEvent(&event, "[n_eng][event] cb cost for trans event");
      break;
    }
    case kMsgIdTransportNotRecvData:
      RaiseMediaEvent(&static_cast<TransportNotRecvDataMsg*>(msg)->event,
                      "[n_eng][event] cb cost for trans event");
      break;
    case kMsgIdSignalingSubResult:
    case kMsgIdSignalingPubResult: {
      // Both ids carry the same result type, so the id alone tells a publish answer from a
      // subscribe answer.
      auto* result = static_cast<SignalingStreamResult*>(msg);
      const bool pub = msg->id == kMsgIdSignalingPubResult;
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 pub ? "[n_eng][event] netsdk engine pub result %d url %s"
                     : "[n_eng][event] netsdk engine sub result %d url %s",
                 result->result, rtc::LoggableUrl(result->param.url).c_str());
      if (pub) {
        OnPublish(msg);
      } else {
        OnSubscribe(msg);
      }
      break;
    }
    case kMsgIdSignalingUnsubResult:
    case kMsgIdSignalingUnpubResult: {
      auto* result = static_cast<SignalingUrlResult*>(msg);
      const bool pub = msg->id == kMsgIdSignalingUnpubResult;
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 pub ? "[n_eng][event] netsdk engine unpub result %d url %s"
                     : "[n_eng][event] netsdk engine unsub result %d url %s",
                 result->result, rtc::LoggableUrl(result->url).c_str());
      if (pub) {
        OnUnPublish(msg);
      } else {
        OnUnSubscribe(msg);
      }
      break;
    }
    case kMsgIdSignalingCallback:
      OnSignalingCallback(msg);
      break;
    case kMsgIdSignalingSubUpdateResult:
      OnSubscribeUpdate(msg);
      break;
    case kMsgIdSignalingPubUpdateResult:
      OnPublishUpdate(msg);
      break;
    case kMsgIdSignalingMobilityResult:
      OnMobility(msg);
      break;
    case kMsgIdSignalingSlbIpChange:
      OnRemoteIpChange(msg);
      break;
    case kMsgIdSignalingStatistic: {
      auto* stats = static_cast<SignalingStatisticMsg*>(msg);
      // Also filled by position, but here the period counts come before the totals and the time
      // comes last. Reordering the fields of NetStatsSignaling would mix them up.
      signal_stats_ = {stats->period_sent,     stats->period_acked,   stats->period_resent,
                       stats->period_received, stats->total_sent,     stats->total_acked,
                       stats->total_resent,    stats->total_received, stats->time_ms};
      break;
    }
    case kMsgIdQosNetChange:
      OnNetworkDetection(msg);
      break;
    case kMsgIdDnsResult:
      OnDnsResult(msg);
      break;
    case kMsgIdEngineResetCallBack:
      OnResetCallBack(msg);
      break;
    case kMsgIdByteData: {
      // Re-posted as a message of its own: the thread deletes this one after the call.
      auto* data = static_cast<ByteDataMsg*>(msg);
      auto* copy = new ByteDataMsg(data->buffer);
      // The fields are copied one by one, so a field added to ByteDataMsg must be added here too
      // or it is lost on the way to the transport.
      copy->tag = data->tag;
      copy->discardable = data->discardable;
      copy->signaling = data->signaling;
      copy->flag1 = data->flag1;
      copy->flag2 = data->flag2;
      copy->flag3 = data->flag3;
      copy->user_disconnect = data->user_disconnect;
      PostMsgTo(copy, transport_->GetAddr());
      break;
    }
    case kMsgIdRtp:
      NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "netsdk engine recv rtp data");
      break;
    case kMsgIdRtcp: {
      auto* rtcp = static_cast<RtcpMsg*>(msg);
      NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "netsdk engine recv rtcp data, size=%d",
                 rtcp->buffer != nullptr ? static_cast<int>(rtcp->buffer->size()) : 0);
      break;
    }
    case kMsgIdVideoPacket: {
      // value1 carries the ssrc. The result is ignored, so a refused packet is just dropped with
      // the message.
      auto* video = static_cast<VideoPacketMsg*>(msg);
      SendVideoPacket(static_cast<uint32_t>(video->stream_id), video->track_label,
                      static_cast<uint32_t>(video->value1), video->packet);
      break;
    }
    case kMsgIdAudioPacket: {
      auto* audio = static_cast<AudioPacketMsg*>(msg);
      SendAudioPacket(static_cast<uint32_t>(audio->stream_id), audio->track_label,
                      static_cast<uint32_t>(audio->value1), audio->packet);
      break;
    }
    case kMsgIdMediaCodecEvent:
    case kMsgIdMediaStreamEvent:
    case kMsgIdMediaStatsEvent:
      OnMediaEventMsg(msg);
      break;
    default:
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "[n_eng][event] invalid msgid for netsdk engine, msgId=%d", msg->id);
      break;
  }
}

// Treats any id other than the codec and stream events as statistics, so the caller must pass only
// the three media event ids.
void NetsdkEngine::OnMediaEventMsg(Msg* msg) {
  NetEventBase* event = static_cast<MediaEventMsg*>(msg)->event;
  if (msg->id == kMsgIdMediaCodecEvent) {
    if (event == nullptr) {
      NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "Receive media codec event is NULL");
      return;
    }
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
               "[n_eng][event] Receive media codec event , type is %d", event->evt);
    RaiseMediaEvent(event, "[n_eng][event] cb cost for media codec");
  } else if (msg->id == kMsgIdMediaStreamEvent) {
    auto* stream_msg = static_cast<MediaStreamEventMsg*>(msg);
    if (event == nullptr) {
      NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "Receive media stream event is NULL");
      return;
    }
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr,
               "[n_eng][event] Receive media stream event , type is %d track_id is %s", event->evt,
               stream_msg->track_id.c_str());
    RaiseMediaEvent(event, "cb cost for media stream");
    // Runs after the host callback and finds nothing if the stream has left the table meanwhile;
    // the track id is then not recorded.
    StreamInfoRef stream = streams_.FindStreamInfoByUrl(stream_msg->url);
    if (stream) stream->track_ids.insert(stream_msg->track_id);
  } else {
    if (event == nullptr) {
      NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "Receive media stats event is NULL");
      return;
    }
    NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "Receive media stats event , type is %d",
               event->evt);
    auto* stats = static_cast<NetStats*>(event);
    // Overwrites the transport and signaling part of the event with the last values received.
    // Until a transport statistics message has arrived, the ten transport fields are 0. No lock is
    // needed, as these values are written and read on the engine thread.
    stats->trb = trans_stats_.trb;
    stats->trp = trans_stats_.trp;
    stats->tsb = trans_stats_.tsb;
    stats->tsp = trans_stats_.tsp;
    stats->tsf = trans_stats_.tsf;
    stats->prb = trans_stats_.prb;
    stats->prp = trans_stats_.prp;
    stats->psb = trans_stats_.psb;
    stats->psp = trans_stats_.psp;
    stats->psf = trans_stats_.psf;
    stats->signaling = signal_stats_;
    RaiseMediaEvent(stats, "[n_eng][event] cb cost for media stats");
  }
}

void NetsdkEngine::OnTime() {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  const int64_t now = QivnetNowMillis();
  // With a last report at 10000 ms, a tick at 14990 returns here (4990 is below 5000) and one at
  // 15005 goes on.
  if (now - last_stats_ms_.load() < kWorkStatsIntervalMs) return;
  // Moved forward even if nothing is reported below, so an idle engine also waits a full interval
  // before it looks again.
  last_stats_ms_ = now;
  const std::string& own = name();
  PluginThreadWatcher::CountMap counts = PluginThreadWatcher::Instance().GetMsgCountDelta(own);
  ThreadWorkEvent event;
  event.evt = kNetEventThreadWork;
  for (const auto& thread : counts) {
    for (const auto& plugin : thread.second) {
      // Skipping zero counts before indexing event.threads matters: operator[] would create an
      // entry for an idle thread, and the empty() test below could no longer tell that there was
      // no work.
      if (plugin.second == 0) continue;
      event.threads[thread.first].emplace_back(plugin.first, static_cast<int64_t>(plugin.second));
    }
  }
  if (callback_ == nullptr || event.threads.empty()) return;
  RaiseMediaEvent(&event, "[n_eng][event] cb cost for work stats");
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "%s", ("engine_stats:" + event.ToString()).c_str());
}

}  // namespace qivnet
