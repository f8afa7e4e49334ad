#include "screenshare/qiv_socket_client.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "screenshare/qiv_log_limit.h"
#include "screenshare/qiv_socket_server.h"

namespace {

constexpr char kDomain[] = "QivSocketClient";
constexpr int64_t kCodeVersionMismatch = 0;
constexpr int64_t kCodeNoHost = 1;
std::atomic<int64_t> g_drop_lines{0};

std::string Describe(const QivError* error) {
  if (!error) return "(null)";
  return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
         error->reason + "\"";
}

}  // namespace

QivSocketClient::QivSocketClient() : work_queue_(std::make_unique<rtc::Thread>()) {
  work_queue_->SetName("com.pelmor.rtc.screenshare.socketclient", nullptr);
  work_queue_->Start();
}

QivSocketClient::~QivSocketClient() {
  // Stopping the work thread joins it: from a delegate call it would wait for itself.
  RTC_DCHECK(!work_queue_->IsCurrent()) << "destroyed from its own work thread";
  work_queue_->Invoke<void>(RTC_FROM_HERE, [this] {
    QivAsyncSocket::DestroySoon(work_queue_.get(), std::move(socket_));
  });
  work_queue_->Stop();
}

QivError QivSocketClient::ErrorOf(int64_t code) {
  return {kDomain, code,
          code == kCodeNoHost ? "无法连接host server" : "插件与主应用SDK版本号不相符合"};
}

void QivSocketClient::connect() {
  // The writes queued for an earlier connection go with it, and the host decodes nothing on
  // the new one before a key frame. The gap is set before the connection count moves on: a
  // sender that sees the new count also sees the gap.
  if (connection_ > 0) video_gap_ = true;
  ++connection_;
  // Set before the work thread starts the attempt: samples sent meanwhile are dropped quietly.
  connecting_ = true;
  work_queue_->Invoke<void>(RTC_FROM_HERE, [this] {
    QivAsyncSocket::DestroySoon(work_queue_.get(), std::move(socket_));
    // Those writes never complete: the window starts empty, else it could stay full for good.
    sended_tag_ = std::max<int64_t>(sended_tag_, send_tag_ - 1);
    connected_ = false;
    // Again here: the last connection, made meanwhile on this thread, cleared it.
    connecting_ = true;
    socket_ = std::make_unique<QivAsyncSocket>(work_queue_.get(), this);
    const int error = socket_->ConnectToHost(kQivScreenShareHost, kQivScreenSharePort);
    if (error != 0) {
      connecting_ = false;
      const QivError failure = ErrorOf(kCodeNoHost);
      didCloseWithError(&failure);
      RTC_LOG(kLogError) << "[QivSocket] [socketclient] connectWithHost failed: "
                         << Describe(&failure) << " (" << strerror(error) << ")";
      return;
    }
    RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] connectWithHost succeed";
  });
}

void QivSocketClient::disconnect() {
  work_queue_->Invoke<void>(RTC_FROM_HERE, [this] {
    if (socket_) socket_->Disconnect();
    connected_ = false;
    connecting_ = false;
  });
}

bool QivSocketClient::isConnected() { return connected_; }

void QivSocketClient::SetTagsForTesting(int64_t send_tag, int64_t sended_tag) {
  send_tag_ = send_tag;
  sended_tag_ = sended_tag;
}

bool QivSocketClient::sendPacket(const QivBroadcastPacket* packet) {
  if (!packet) return false;
  const int64_t connection = connection_;
  // Samples keep coming while the connection is made: reporting them as a closed channel would
  // end the broadcast before it starts.
  if (!connected_ && connecting_) return false;
  if (!connected_) {
    const QivError failure = ErrorOf(kCodeNoHost);
    work_queue_->PostFunctor(RTC_FROM_HERE, [this, failure] { didCloseWithError(&failure); });
    return false;
  }
  const bool coded_video =
      packet->header.dataType == kQivDataTypeVideo && packet->header.videoEncoding == 1;
  if (coded_video && video_gap_ && !QivAnnexBHasIdr(packet->data)) return false;
  const int64_t in_flight = send_tag_ - sended_tag_;
  if (in_flight >= qivReplayKitSendBufferMaxCount) {
    if (QivLogThisOne(&g_drop_lines)) {
      RTC_LOG(kLogWarning) << "[QivSocket] [SocketClient] Dropped frame coz send buffer reached "
                              "max count (remained = "
                           << in_flight << ", limit = " << qivReplayKitSendBufferMaxCount << ")";
    }
    if (coded_video) video_gap_ = true;
    return false;
  }
  if (coded_video) video_gap_ = false;
  std::vector<uint8_t> wire = QivBroadcastPacket::packetToNSData(*packet);
  const long tag = static_cast<long>(send_tag_.fetch_add(1));
  // One write per packet; the bytes move to the work thread.
  auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(wire));
  work_queue_->PostFunctor(RTC_FROM_HERE, [this, bytes, tag, connection] {
    // Not onto a newer connection: it must start with a key frame.
    if (socket_ && connection == connection_) socket_->WriteData(std::move(*bytes), tag);
  });
  return true;
}

void QivSocketClient::didCloseWithError(const QivError* error) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] didCloseWithError = " << Describe(error);
  if (delegate_) delegate_->socketClient(this, error);
}

void QivSocketClient::OnSocketConnected(QivAsyncSocket* socket) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] didConnectToHost";
  connected_ = true;
  connecting_ = false;
  socket->ReadDataToLength(kQivPacketHeaderSize, 0);
}

void QivSocketClient::OnSocketRead(QivAsyncSocket* socket, std::vector<uint8_t> data, long tag) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] didReadData tag = " << tag
                    << ", length = " << data.size();
  std::unique_ptr<QivBroadcastPacket> handshake =
      QivBroadcastPacket::packetWithNSData(data.data(), data.size());
  if (handshake && handshake->isMatchedVersion()) {
    socket->ReadDataToLength(kQivPacketHeaderSize, 0);
    return;
  }
  const QivError failure = ErrorOf(kCodeVersionMismatch);
  didCloseWithError(&failure);
  RTC_LOG(kLogError) << "[QivSocket] [socketclient] didReadData tag = " << tag << ", "
                     << failure.reason;
}

void QivSocketClient::OnSocketWritten(QivAsyncSocket*, long tag) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  sended_tag_ = tag;
}

void QivSocketClient::OnSocketDisconnected(QivAsyncSocket*, int error) {
  RTC_DCHECK_RUN_ON(work_queue_.get());
  const bool was_connected = connected_.exchange(false);
  connecting_ = false;
  if (!was_connected) {
    // Refused after the attempt started: the same report as a refusal at once.
    const QivError failure = ErrorOf(kCodeNoHost);
    didCloseWithError(&failure);
    return;
  }
  if (error == 0) {
    RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] socketDidCloseReadStream";
    didCloseWithError(nullptr);
    return;
  }
  RTC_LOG(kLogInfo) << "[QivSocket] [socketclient] socketDidDisconnect, error = " << error;
  const QivError failure{kDomain, error, strerror(error)};
  didCloseWithError(&failure);
}
