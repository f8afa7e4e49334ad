/*
 * Turns plugin messages into operations on one transport at a time, and turns what that transport
 * reports into messages for the engine, the signaling processor and the media processor. A connect
 * message stores its parameters, which reconnects and socket changes reuse later. Received
 * datagrams are counted, classified and posted on, and sends are counted by their result; both
 * paths then reach StatisticInfo, which publishes at most once per period. Callbacks may run on
 * the transport's own thread, so they leave transport_ alone and ask for a reconnect by message.
 */
#include "netsdk/transport/transport_plugin.h"

#include <utility>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "netsdk/common/msg.h"
#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/transport/socket/socket_transport.h"
#include "netsdk/transport/ws/ws_transport.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "transport_plugin.cc";
constexpr int kNotRecvThresholdStepMs = 5000;
constexpr int kErrorDebounceMs = 500;
constexpr int kInfoErrorDebounceMs = 1000;
constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kMinRtcpSize = 4;
constexpr uint8_t kRtcpApp = 204;
// Event tags by transport event type 0 to 3.
constexpr int32_t kEventTags[] = {29, 31, 30, 32};
constexpr int32_t kNotRecvEventTag = 30;

}  // namespace

TransportPlugin::TransportPlugin() { SetPluginName(mutable_addr(), "TransportPlugin"); }

// The transport has to go in the destructor body. transport_ is the first data member declared, so
// implicit destruction would reach it last, after the counters and addresses its callbacks use
// were already destroyed.
TransportPlugin::~TransportPlugin() {
  if (transport_) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "wrong state, auto delete transport");
    DeleteTransport("");
  }
}

std::unique_ptr<Transport> TransportPlugin::CreateTransport(int type) {
  if (type == kTransportTypeSocket) return std::make_unique<SocketTransport>(this);
  if (type == kTransportTypeWebsocket) return std::make_unique<WsTransport>(this);
  return nullptr;
}

void TransportPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  media_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, media process plug=%s",
             GetAddr().name.c_str(), addr.name.c_str());
}

void TransportPlugin::SetSignalingProcessor(const PluginAddr& addr) {
  signaling_addr_ = addr;
  NETSDK_LOG(kSource, kNetsdkLogDebug, nullptr, "this plug=%s, signaling plug=%s", GetAddr().name.c_str(),
             addr.name.c_str());
}

// Does nothing without a transport, so callers need not check first. current_type_ is cleared only
// after the join, so callbacks that run during the shutdown still carry the type of their
// transport.
void TransportPlugin::DeleteTransport(const std::string& tag) {
  if (!transport_) return;
  transport_->DisConnect(tag);
  // Deleting joins the transport's thread, so no callback runs past this point.
  transport_.reset();
  current_type_ = -1;
}

int TransportPlugin::Connect(int type, const std::string& ip, int port, const std::string& url,
                             const std::string& tag, const TransportConfig& config,
                             bool reset_counters) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             "trans connect, transport=%d ip=%s port=%d url=%s", type, ip.c_str(), port,
             rtc::LoggableUrl(url).c_str());
  DeleteTransport("");
  stats_interval_ms_ = config.statsInterval;
  ws_ping_timeout_ms_ = config.wsPingTimeout;
  ws_support_reconnect_ = config.wsSupportReconnect;
  transport_ = CreateTransport(type);
  if (!transport_) {
    SendTransportEvent(type, kTransportEventConnectFail, ip, port, 0, kTransportErrUnknownType, tag,
                       nullptr);
    return -1;
  }
  // Set before transport_->Connect because callbacks may arrive while it runs: with -1 here their
  // events would carry no type, StatisticInfo would return at once and a failed websocket would
  // not be reconnected.
  current_type_ = transport_->type();
  // On failure the transport and its type stay in place until the next connect, disconnect or
  // reset, and the counters keep their values. The event bypasses ReconnectIfWebsocket, so a
  // failed reconnect does not queue another one from here.
  if (transport_->Connect(ip, port, config, tag, url) != 0) {
    SendTransportEvent(type, kTransportEventConnectFail, ip, port, 0, kTransportErrConnect, tag,
                       nullptr);
    return -1;
  }
  // Socket changes pass false so that the totals run on across the new socket. A last_stats_ms_ of
  // 0 makes the next StatisticInfo call due once the clock reads more than one interval.
  if (reset_counters) {
    for (auto* counter : {&recv_bytes_, &recv_packets_, &sent_bytes_, &sent_packets_,
                          &send_failures_, &last_recv_bytes_, &last_recv_packets_,
                          &last_sent_bytes_, &last_sent_packets_, &last_send_failures_}) {
      *counter = 0;
    }
    last_stats_ms_ = 0;
  }
  return 0;
}

void TransportPlugin::SendTransportEvent(int trans_type, int type, const std::string& ip,
                                         int remote_port, int local_port, int error,
                                         const std::string& tag, const TransportInfo* info) {
  if (type < 0 || type > kTransportEventReload) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
               "trans event, invalid type=%d, ip=%s port=%d err=%d", type, ip.c_str(), remote_port,
               error);
    return;
  }
  const int64_t now = QivnetNowMillis();
  if (type == kTransportEventError) {
    const int debounce = info ? kInfoErrorDebounceMs : kErrorDebounceMs;
    // Error 0 is not debounced, and a different error passes at once. A suppressed repeat leaves
    // last_error_ms_ alone, so a steady error still gets through from time to time: with 500 ms,
    // error 111 at 0 is sent, at 300 dropped and at 500 sent again.
    if (error != 0 && error == last_error_ && now - last_error_ms_ < debounce) return;
    last_error_ = error;
    last_error_ms_ = now;
  }
  if (trans_type == kTransportTypeWebsocket && type != kTransportEventConnectFail) {
    const int64_t window = ws_window_ms_;
    // A window of 0 means none is open. The limit is inclusive and dropped events do not extend
    // it: with a timeout of 5000, an event 5000 ms after the last one sent is dropped and one at
    // 5001 ms goes out.
    if (window != 0 && now - window <= ws_ping_timeout_ms_) return;
    ws_window_ms_ = now;
  }
  auto* msg = new TransportEventMsg();
  TransportEvent& event = msg->event;
  event.evt = kEventTags[type];
  event.trans = trans_type;
  event.server_address = ip;
  event.server_port = remote_port;
  event.error_number = error;
  event.local_port = local_port;
  event.inkid = tag;
  if (info && type == kTransportEventConnected) {
    event.rbc = info->recv_cache_requested;
    event.rbs = info->recv_cache;
    event.rbd = info->recv_cache_default;
    event.sbc = info->send_cache_requested;
    event.sbs = info->send_cache;
    event.sbd = info->send_cache_default;
    event.ls = info->fd;
  }
  SendMsg(msg, true);
}

// Forgets the error debounce, the silence timer and the websocket window, so that the first events
// of a new connection are not held back by the previous one.
void TransportPlugin::ClearEventState() {
  last_error_ms_ = 0;
  last_error_ = 0;
  not_recv_ms_ = 0;
  not_recv_threshold_ms_ = kNotRecvThresholdStepMs;
  ws_window_ms_ = 0;
}

void TransportPlugin::OnProcessMsg(Msg* msg) {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (!msg) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "invalid msg");
    return;
  }
  switch (msg->id) {
    case kMsgIdPluginReset:
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "transport plugin receive reset msg, handler=%p",
                 static_cast<void*>(this));
      ClearEventState();
      DeleteTransport("");
      break;
    case kMsgIdTransportConnect: {
      auto* connect = static_cast<TransportConnectMsg*>(msg);
      ip_ = connect->ip;
      port_ = static_cast<int>(connect->port);
      url_ = connect->url;
      type_ = connect->transport_type;
      config_ = connect->config;
      ClearEventState();
      NETSDK_LOG(kSource, kNetsdkLogInfo, connect->tag.c_str(),
                 "transport plugin receive connect msg, handler=%p type %d ip %s port_ %d ",
                 static_cast<void*>(this), type_, ip_.c_str(), port_);
      Connect(type_, ip_, port_, url_, connect->tag, config_, true);
      break;
    }
    case kMsgIdTransportDisConnect:
      NETSDK_LOG(kSource, kNetsdkLogInfo, msg->tag.c_str(),
                 "transport plugin receive disconnect msg, handler=%p", static_cast<void*>(this));
      ClearEventState();
      if (transport_) {
        DeleteTransport(msg->tag);
      } else {
        NETSDK_LOG(kSource, kNetsdkLogError, msg->tag.c_str(),
                   "invalid state when process disconnect");
      }
      break;
    case kMsgIdTransportReconnect:
      OnReconnect();
      break;
    case kMsgIdTransportSocketChange:
      OnSocketChange(msg);
      break;
    case kMsgIdByteData:
      OnByteData(msg);
      break;
    default:
      break;
  }
}

void TransportPlugin::OnReconnect() {
  last_error_ms_ = 0;
  last_error_ = 0;
  not_recv_ms_ = 0;
  not_recv_threshold_ms_ = kNotRecvThresholdStepMs;
  if (type_ != kTransportTypeWebsocket) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "reconnect failed, dst type %d", type_);
    return;
  }
  // A disconnect or reset may be handled between the posting of the reconnect and this point; the
  // connection must then stay down.
  if (!transport_) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "reconnect failed, without transport");
    return;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "transport call reload type %d ", type_);
  transport_->DisConnect("");
  const int ret = Connect(type_, ip_, port_, url_, "reload", config_, true);
  // Sent on success and failure alike, with Connect's result, 0 or -1, as the error. type_ stands
  // in when Connect left no transport and current_type_ is -1.
  SendTransportEvent(current_type_ >= 0 ? current_type_.load() : type_, kTransportEventReload, ip_,
                     port_, 0, ret, "reload", nullptr);
}

bool TransportPlugin::UdpChangeAllowed() {
  if (transport_ && transport_->type() == kTransportTypeSocket && type_ == kTransportTypeSocket) {
    return true;
  }
  NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "not support to switch udp port");
  return false;
}

void TransportPlugin::OnSocketChange(Msg* msg) {
  auto* change = static_cast<TransportSocketChangeMsg*>(msg);
  void* transport = transport_.get();
  switch (change->mode) {
    case 0:
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "switch udp port, transport=%p dst_type=%d",
                 transport, type_);
      if (UdpChangeAllowed()) Connect(type_, ip_, port_, url_, "", config_, false);
      break;
    case 1:
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "udp change remote, transport=%p dst_type=%d",
                 transport, type_);
      if (UdpChangeAllowed()) {
        ip_ = change->ip;
        port_ = static_cast<int>(change->port);
        // Keeps the transport and its counters and changes only the destination. CreateTransport
        // can be overridden, so a transport of socket type need not be a SocketTransport; then
        // only the stored address changes, for the next connect.
        if (auto* udp = dynamic_cast<SocketTransport*>(transport_.get())) {
          udp->ChangeRemoteAddr(ip_, port_);
        }
      }
      break;
    case 2:
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "udp change local and remote, transport=%p dst_type=%d", transport, type_);
      if (UdpChangeAllowed()) {
        ip_ = change->ip;
        port_ = static_cast<int>(change->port);
        Connect(type_, ip_, port_, url_, "", config_, false);
      }
      break;
    default:
      break;
  }
}

void TransportPlugin::OnByteData(Msg* msg) {
  if (!transport_) {
    NETSDK_LOG(kSource, kNetsdkLogError, msg->tag.c_str(), "invalid state when process bytedata");
    return;
  }
  auto* data = static_cast<ByteDataMsg*>(msg);
  SendItem item(data->buffer, data->user_disconnect);
  const int64_t ret = transport_->Send(item);
  // With ioThread set, counting is left to OnSendResult; counting here as well could record a
  // packet twice.
  if (config_.ioThread != 0) return;
  // A partial send is a failure: 12 bytes taken from a 20-byte item add one to send_failures_ and
  // nothing to sent_bytes_.
  if (ret > 0 && static_cast<uint64_t>(ret) == item.size()) {
    sent_bytes_ += static_cast<uint64_t>(ret);
    ++sent_packets_;
  } else {
    ++send_failures_;
  }
  StatisticInfo(true);
}

void TransportPlugin::OnTime() {
  RTC_DCHECK_RUN_ON_IF_SET(plugin_thread());
  if (!transport_) return;
  if (config_.ioThread == 0 && transport_->type() == kTransportTypeSocket) {
    // Drains what is waiting: 0 means a datagram was delivered, -3 means try the next one, and
    // other results end the loop. The reference handed out is released in each round, whatever the
    // result.
    for (;;) {
      avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr;
      const int ret = transport_->Receive(buffer);
      if (ret == 0) OnReceiveRtpRtcp(buffer);
      if (buffer) buffer->Release();
      if (ret != 0 && ret != -3) break;
    }
  }
  StatisticInfo(true);
}

// Borrows the buffer: the caller keeps its own reference and releases it after the call.
void TransportPlugin::OnReceiveRtpRtcp(avbase::ReferCountedObject<avbase::Buffer>*& buffer) {
  if (!buffer || !buffer->Payload() || buffer->size() == 0) return;
  const uint8_t* bytes = buffer->Payload();
  const uint32_t size = buffer->size();
  bool rtp = false;
  bool notify = false;
  if (size < kRtpHeaderSize) {
    if ((bytes[0] >> 6) != 2) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "Receive unknown packet");
      return;
    }
    // Under 4 bytes the datagram is taken as RTP without looking at byte 1, which a one-byte
    // datagram does not have.
    rtp = size < kMinRtcpSize;
  }
  // Counted before it is handed on, so a partner that saw it also sees it counted.
  recv_bytes_ += size;
  ++recv_packets_;
  if (!rtp && bytes[1] == kRtcpApp) {
    auto* msg = new ByteDataMsg(buffer);
    msg->signaling = true;
    // The low five bits are the subtype, so 0x8D gives 13. Subtypes 13 and 14 also send the
    // signaling processor a statistic, if a period is due.
    const int subtype = bytes[0] & 0x1f;
    notify = subtype == 13 || subtype == 14;
    PostMsgTo(msg, signaling_addr_);
  } else if (!rtp && (bytes[1] >> 5) == 6) {
    // Top bits equal to 6 mean a byte 1 from 192 to 223: 200 is RTCP, while 96, or 224 with the
    // marker bit set, falls through to RTP.
    PostMsgTo(new RtcpMsg(buffer), media_addr_);
  } else {
    auto* packet = new avbase::ReferCountedObject<RtpPacket>(bytes, static_cast<int32_t>(size));
    PostMsgTo(new RtpMsg(packet), media_addr_);
  }
  StatisticInfo(notify);
}

void TransportPlugin::OnSendResult(uint64_t sent) {
  if (sent > 0) {
    sent_bytes_ += sent;
    ++sent_packets_;
  } else {
    ++send_failures_;
  }
  StatisticInfo(true);
}

// Posts a message instead of reconnecting on the spot: this can run on the transport's own thread,
// and reconnecting deletes the transport, which joins that very thread.
void TransportPlugin::ReconnectIfWebsocket(int type) {
  if ((type == kTransportEventConnectFail || type == kTransportEventError) &&
      current_type_ == kTransportTypeWebsocket && ws_support_reconnect_ != 0) {
    PostMsgTo(new TransportReconnectMsg(), GetAddr());
  }
}

void TransportPlugin::OnTransportEvent(int type, const std::string& ip, int remote_port,
                                       int local_port, int error) {
  SendTransportEvent(current_type_, type, ip, remote_port, local_port, error, "", nullptr);
  // Decided apart from reporting, so an event that the debounce or the websocket window dropped
  // still leads to a reconnect.
  ReconnectIfWebsocket(type);
}

void TransportPlugin::OnTransportInfo(const TransportInfo& info) {
  SendTransportEvent(current_type_, info.type, info.ip, info.remote_port, info.local_port,
                     info.error, "", &info);
  ReconnectIfWebsocket(info.type);
}

void TransportPlugin::StatisticInfo(bool notify) {
  if (current_type_ < 0) return;
  const int64_t now = QivnetNowMillis();
  const int interval = stats_interval_ms_;
  int64_t last = last_stats_ms_;
  if (now - last <= interval) return;
  // One caller per period: the transport's thread and the plugin thread may both get here.
  if (!last_stats_ms_.compare_exchange_strong(last, now)) return;

  auto* stats = new TransportStatisticMsg();
  // Each total is read once, and that same value becomes the baseline for the next period. A
  // packet counted in between therefore falls into the next period instead of being lost.
  stats->total_recv_bytes = recv_bytes_;
  stats->total_recv_packets = recv_packets_;
  stats->total_sent_bytes = sent_bytes_;
  stats->total_sent_packets = sent_packets_;
  stats->total_send_failures = send_failures_;
  stats->period_recv_bytes =
      stats->total_recv_bytes - last_recv_bytes_.exchange(stats->total_recv_bytes);
  stats->period_recv_packets =
      stats->total_recv_packets - last_recv_packets_.exchange(stats->total_recv_packets);
  stats->period_sent_bytes =
      stats->total_sent_bytes - last_sent_bytes_.exchange(stats->total_sent_bytes);
  stats->period_sent_packets =
      stats->total_sent_packets - last_sent_packets_.exchange(stats->total_sent_packets);
  stats->period_send_failures =
      stats->total_send_failures - last_send_failures_.exchange(stats->total_send_failures);
  stats->time_ms = static_cast<uint64_t>(now);

  auto send_not_recv = [this](uint64_t duration) {
    NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr, "transport not recv pkt duration = %lld",
               static_cast<long long>(duration));
    auto* msg = new TransportNotRecvDataMsg();
    msg->event.evt = kNotRecvEventTag;
    msg->event.nrpd = duration;
    SendMsg(msg, true);
  };
  // Silence counts only after something was received. It grows by the nominal interval, not by
  // measured time: with 1000 ms, the fifth empty period reaches 5000 and is reported, and the
  // threshold moves to 10000.
  if (stats->period_recv_packets == 0 && stats->total_recv_packets > 0) {
    const uint64_t duration = not_recv_ms_ += static_cast<uint64_t>(interval);
    if (duration >= static_cast<uint64_t>(not_recv_threshold_ms_.load())) {
      not_recv_threshold_ms_ += kNotRecvThresholdStepMs;
      send_not_recv(duration);
    }
  } else {
    // Data is back, or none has come yet. The exchange returns the whole silence and zeroes it, so
    // even a gap shorter than the threshold gets one closing report.
    const uint64_t duration = not_recv_ms_.exchange(0);
    if (duration != 0) send_not_recv(duration);
    not_recv_threshold_ms_ = kNotRecvThresholdStepMs;
  }

  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "trans_stats:period[sp=%llu sb=%llu sf=%llu, rp=%llu rb=%llu], total[sp=%llu "
             "sb=%llu sf=%llu, rp=%llu rb=%llu]",
             static_cast<unsigned long long>(stats->period_sent_packets),
             static_cast<unsigned long long>(stats->period_sent_bytes),
             static_cast<unsigned long long>(stats->period_send_failures),
             static_cast<unsigned long long>(stats->period_recv_packets),
             static_cast<unsigned long long>(stats->period_recv_bytes),
             static_cast<unsigned long long>(stats->total_sent_packets),
             static_cast<unsigned long long>(stats->total_sent_bytes),
             static_cast<unsigned long long>(stats->total_send_failures),
             static_cast<unsigned long long>(stats->total_recv_packets),
             static_cast<unsigned long long>(stats->total_recv_bytes));
  // Saved first because SendMsg takes over stats, which must not be read after that call.
  const uint64_t period_recv_packets = stats->period_recv_packets;
  SendMsg(stats, true);
  if (notify) {
    auto* signal = new TransportStatisticMsg();
    signal->period_recv_packets = period_recv_packets;
    PostMsgTo(signal, signaling_addr_);
  }
}

}  // namespace qivnet
