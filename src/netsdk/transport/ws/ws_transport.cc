/*
 * Carries media packets over a websocket by driving a libcurl multi handle on a thread of its own.
 * Connect sets the client's callbacks, opens the handshake and starts WsLoop; each turn waits on
 * libcurl's descriptors, drains the send queue once connected_ is set, and lets curl_multi_perform
 * move the data. The callbacks keep the ping bookkeeping and hand binary messages to the receiver.
 * The loop may end by itself after a failure, but client_ stays until DisConnect joins the thread
 * and releases it, so a new Connect then needs a DisConnect first.
 */
#include "netsdk/transport/ws/ws_transport.h"

#include <sys/select.h>

#include <cstdlib>
#include <cstring>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_logger.h"
#include "netsdk/transport/socket/media_receiver.h"
#include "netsdk/transport/ws/curl_websocket.h"
#include "platform/system/thread_identity.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "ws_transport.cc";
// Exactly 15 characters, the longest thread name Linux takes besides the terminating NUL.
constexpr char kThreadName[] = "netsdk_trans_ws";
constexpr char kScheme[] = "lumo://";
// Bounds how long a queued packet or a cleared running_ goes unnoticed, because neither of them
// wakes select.
constexpr int kWaitMs = 10;
// The websocket standard's status code for a normal closure.
constexpr int kCloseNormal = 1000;

}  // namespace

WsTransport::WsTransport(MediaReceiver* receiver) : Transport(receiver, kTransportTypeWebsocket) {}

// DisConnect also works on a transport that never connected: the thread is then not joinable and
// client_ is null. Here it joins the thread before the members used by the callbacks are
// destroyed.
WsTransport::~WsTransport() { DisConnect(""); }

std::string WsTransport::ConvertUrl(const std::string& url) {
  const size_t at = url.find(kScheme);
  if (at == std::string::npos) return url;
  return "ws://" + url.substr(at + strlen(kScheme));
}

int WsTransport::Connect(const std::string& ip, int port, const TransportConfig& config,
                         const std::string& tag, const std::string& url) {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  // An open transport's thread owns these fields: a second Connect must not touch them.
  if (client_ && client_->multi) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "create websocket failed invoke id %s",
               tag.c_str());
    return -1;
  }
  config_ = config;
  ip_ = ip;
  port_ = port;
  // The stall check in WsLoop counts from here until a turn first finds a running transfer.
  last_running_ms_ = QivnetNowMillis();
  ping_interval_ms_ = config.wsPingPangInterval;
  reconnect_interval_ms_ = config.wsReconnectInterval;
  ping_timeout_ms_ = config.wsPingTimeout;
  const std::string ws_url = ConvertUrl(url);
  // The url carries the stream key: only its loggable form is written.
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(),
             "OnymaAsyncWsSocket OpenHandshake url: %s host_ip: %s invoke_id: %s",
             rtc::LoggableUrl(ws_url).c_str(), ip.c_str(), tag.c_str());
  if (!client_) {
    client_ = std::make_unique<cws_client>();
    // Zeroed so that multi reads as null until the client is opened; the check at the top of
    // Connect and the one in WsLoop test it.
    memset(static_cast<void*>(client_.get()), 0, sizeof(cws_client));
  }
  cws_client* c = client_.get();
  // The static callbacks get this plain pointer back as their data argument. It stays valid for
  // the thread's whole life because the destructor joins the thread.
  c->data = this;
  c->on_connect = &WsTransport::OnConnect;
  c->on_text = &WsTransport::OnText;
  c->on_binary = &WsTransport::OnBinary;
  c->on_ping = &WsTransport::OnPing;
  c->on_pong = &WsTransport::OnPong;
  c->on_close = &WsTransport::OnClose;
  if (cws_open(ws_url.c_str(), ip.c_str(), port, nullptr, c)) {
    // Set before the thread starts: otherwise WsLoop could read false on its first turn and return
    // at once.
    running_ = true;
    thread_ = std::thread(&WsTransport::WsLoop, this);
    NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "create websocket success invoke id %s",
               tag.c_str());
    return 0;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "create websocket failed invoke id %s",
             tag.c_str());
  return -1;
}

// The result 0 means queued, not sent; the outcome of the real send comes later through the
// receiver's OnSendResult. Packets queued before Connect keep their order and go out after the
// handshake, while DisConnect drops those still waiting.
int64_t WsTransport::Send(const SendItem& item) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_queue_.push_back(item);
  return 0;
}

int WsTransport::Receive(avbase::ReferCountedObject<avbase::Buffer>*& /*out*/) { return -1; }

void WsTransport::DisConnect(const std::string& tag) {
  RTC_DCHECK_ONE_CALLER(control_checker_);
  NETSDK_LOG(kSource, kNetsdkLogInfo, tag.c_str(), "disconnect websocket invoke id %s",
             tag.c_str());
  // WsLoop tests this at the start of a turn and between queued packets, so the join below does
  // not wait for the whole queue to drain.
  running_ = false;
  // The thread's callbacks must not disconnect: the join would wait for the very thread.
  RTC_DCHECK(thread_.get_id() != std::this_thread::get_id())
      << "the transport is disconnected from its own thread";
  // The join comes before the client is used below, because a libcurl handle must not be used by
  // two threads at once. A thread that ended after a failure is still joinable and is collected
  // here too.
  if (thread_.joinable()) thread_.join();
  if (client_) {
    cws_send_close(client_->easy, kCloseNormal, "Bye", 3);
    // libcurl's global state stays: other requests of the process may be using it.
    cws_release(client_.get());
    client_.reset();
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  send_queue_.clear();
}

// Runs on the transport's thread. The loop returns after it, so a connection reports at most one
// such failure.
void WsTransport::Fail(int type, int error) {
  if (receiver_) receiver_->OnTransportEvent(type, ip_, port_, 0, error);
}

void WsTransport::WsLoop() {
  platform::SetCurrentThreadName(kThreadName);
  if (!client_ || !client_->multi) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "[websocket][thread] context is null");
    Fail(kTransportEventError, kWsErrNoClient);
    return;
  }
  CURLM* multi = client_->multi;
  for (int turn = 1; running_; ++turn) {
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    CURLMcode mc = curl_multi_fdset(multi, &read_set, &write_set, &error_set, &max_fd);
    if (mc != CURLM_OK) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "[websocket][thread][Error]: curl_multi_fdset error mc = %d", mc);
      Fail(kTransportEventError, kWsErrFdset);
      return;
    }
    int running_handles = 0;
    timeval wait{0, kWaitMs * 1000};
    int rc;
    // libcurl may have no descriptor to wait on yet while it is still connecting, so that is
    // tolerated. Once connected_ is set, the same answer ends the thread as an error.
    if (max_fd == -1) {
      if (turn % 50 == 0) {
        NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                   "[websocket][thread][Error]: curl_multi_maxfd error maxfd = %d running: %d",
                   max_fd, running_.load() ? 1 : 0);
      }
      if (connected_) {
        Fail(kTransportEventError, kWsErrNoDescriptor);
        NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[websocket][thread][Error] connect is error");
        return;
      }
      // Without descriptor sets select is a plain sleep of 10 * 1000 microseconds, which keeps the
      // loop from spinning.
      rc = select(0, nullptr, nullptr, nullptr, &wait);
    } else {
      rc = select(max_fd + 1, &read_set, &write_set, &error_set, &wait);
    }
    if (rc == -1) {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                 "[websocket][thread][Error]: select return -1 , error = %d running: %d rc: %d",
                 errno, running_handles, rc);
      CleanReadinfo();
      continue;
    }
    const int64_t now = QivnetNowMillis();
    if (connected_ && !SendQueuedAndPing()) return;
    mc = curl_multi_perform(multi, &running_handles);
    if (mc == CURLM_OK && running_handles > 0) {
      last_running_ms_ = now;
    } else {
      if (turn % 10 == 0) {
        NETSDK_LOG(kSource, kNetsdkLogWarn, nullptr,
                   "[websocket][thread][Error]: curl_multi_perform is ot running nodere: %d "
                   "running: %d",
                   mc, running_handles);
      }
      // Any turn with a running transfer moves last_running_ms_ forward, so short gaps are
      // forgiven. With an interval of 5000, a gap of 5000 ms goes on and one of 5001 ms ends the
      // thread.
      if (QivnetNowMillis() - last_running_ms_ > reconnect_interval_ms_) {
        NETSDK_LOG(kSource, kNetsdkLogError, nullptr,
                   "[websocket][thread][Error]: curl_multi_perform is ot running nodere: %d "
                   "running: %d",
                   mc, running_handles);
        Fail(kTransportEventConnectFail, kWsErrNotRunning);
        return;
      }
    }
    CleanReadinfo();
  }
}

// Holds send_mutex_ throughout, the OnSendResult calls included: a receiver that calls Send from
// OnSendResult would block on its own thread's lock.
bool WsTransport::SendQueuedAndPing() {
  std::lock_guard<std::mutex> lock(send_mutex_);
  while (running_ && !send_queue_.empty()) {
    const SendItem& item = send_queue_.front();
    // A packet without data or with a failed send is reported as 0 bytes and removed like the
    // others. It is not retried, so it cannot hold up the packets behind it.
    if (item.data() && cws_send(client_->easy, false, item.data(), item.size())) {
      if (receiver_) receiver_->OnSendResult(item.size());
    } else {
      NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "send fail, size=%u", item.size());
      if (receiver_) receiver_->OnSendResult(0);
    }
    send_queue_.pop_front();
  }
  const int64_t now = QivnetNowMillis();
  // last_ping_ms_ starts at 0, so the first ping leaves on the first connected turn if the clock
  // already reads more than the interval. The payload is the sequence number, by which OnPong
  // finds the send time in pings_.
  if (now - last_ping_ms_ > ping_interval_ms_) {
    const std::string payload = std::to_string(ping_seq_);
    cws_send_ping(client_->easy, payload.c_str(), static_cast<long>(payload.size()));
    pings_[ping_seq_++] = now;
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[websocket][thread] send a ping lastsendpingtime: %lldnow: %lld",
               static_cast<long long>(last_ping_ms_), static_cast<long long>(now));
    last_ping_ms_ = now;
  }
  // OnConnect starts this count, so a server that never answers a ping is caught as well. With a
  // timeout of 20000, a silence of 20000 ms passes and one of 20001 ms fails.
  if (last_pong_ms_ > 0 && now - last_pong_ms_ > ping_timeout_ms_) {
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
               "[websocket][thread] PING TIME OUT last recv pong: %lld now: %lldlast send ping: "
               "%lld",
               static_cast<long long>(last_pong_ms_), static_cast<long long>(now),
               static_cast<long long>(last_ping_ms_));
    Fail(kTransportEventError, kWsErrPingTimeout);
    return false;
  }
  return true;
}

// Empties libcurl's message queue for the log alone. A finished transfer does not end the loop
// here; later turns see no running handle and the stall check decides.
void WsTransport::CleanReadinfo() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(client_->multi, &left)) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "[websocket][thread][Error]");
    if (msg->msg == CURLMSG_DONE) {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "[websocket][thread][curl_multi_info_read] [Error]: HTTP completed with status "
                 "%d, error= %s",
                 msg->data.result, curl_easy_strerror(msg->data.result));
    } else {
      NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
                 "[websocket][thread][curl_multi_info_read] not error");
    }
  }
}

void WsTransport::OnConnect(void* data, void* easy, const char* /*protocols*/) {
  auto* self = static_cast<WsTransport*>(data);
  self->connected_ = true;
  // Stands in for a first pong, because the ping timeout is not checked while this is 0.
  self->last_pong_ms_ = QivnetNowMillis();
  char* address = nullptr;
  // libcurl reports these times in seconds: 0.25 is logged as 250 ms, and a failed query as -1 *
  // 1000 = -1000 ms.
  double dns = -1, tcp = -1, tls = -1, total = -1;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) != CURLE_OK) address = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &dns) != CURLE_OK) dns = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &tcp) != CURLE_OK) tcp = -1;
  if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME, &tls) != CURLE_OK) tls = -1;
  if (curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &total) != CURLE_OK) total = -1;
  if (self->receiver_) {
    self->receiver_->OnTransportEvent(kTransportEventConnected, self->ip_, self->port_, 0, 0);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[websocket] OnConnect receive response: resolved ip: %s , time_stats:{dns: "
             "%dms,tcp_connect: %dms, ssl_connect: %dms, total: %dms",
             address ? address : "null", static_cast<int>(dns * 1000), static_cast<int>(tcp * 1000),
             static_cast<int>(tls * 1000), static_cast<int>(total * 1000));
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "WsTransport OnConnect");
}

void WsTransport::OnText(void* /*data*/, void* /*easy*/, const char* /*text*/, size_t len) {
  if (len)
    NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "WsTransport OnText len %d",
               static_cast<int>(len));
}

void WsTransport::OnBinary(void* data, void* /*easy*/, const void* mem, size_t len) {
  auto* self = static_cast<WsTransport*>(data);
  if (!len || !self->receiver_) return;
  // The bytes are copied so that the buffer does not depend on mem after the callback returns.
  auto* block = static_cast<uint8_t*>(malloc(len));
  memcpy(block, mem, len);
  auto* buffer = avbase::NewBuffer(block, static_cast<uint32_t>(len));
  self->receiver_->OnReceiveRtpRtcp(buffer);
  if (buffer) buffer->Release();
}

void WsTransport::OnPing(void* /*data*/, void* easy, const char* reason, size_t len) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "[websocket] OnPing send pong reason: %s", reason);
  // The websocket standard wants a pong to carry the payload of the ping it answers.
  cws_send_pong(easy, reason, static_cast<long>(len));
}

void WsTransport::OnPong(void* data, void* /*easy*/, const char* reason, size_t /*len*/) {
  auto* self = static_cast<WsTransport*>(data);
  const int64_t now = QivnetNowMillis();
  self->last_pong_ms_ = now;
  const int seq = atoi(reason);
  int64_t sent = 0;
  auto it = self->pings_.find(seq);
  if (it != self->pings_.end()) {
    sent = it->second;
    // Answered pings are erased, so the map keeps just those still without a pong.
    self->pings_.erase(it);
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr,
             "[websocket] OnPong reason: seq: %d ping rtt: %lld ms sendtime: %lld now: %lld", seq,
             static_cast<long long>(now - sent), static_cast<long long>(sent),
             static_cast<long long>(now));
}

// Changes no state: the checks in WsLoop decide when the thread ends.
void WsTransport::OnClose(void* /*data*/, void* /*easy*/, int /*code*/, const char* /*reason*/,
                          size_t /*len*/) {
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "WsTransport post OnClose task");
}

}  // namespace qivnet
