#include "screenshare/qiv_async_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/physical_socket_server.h"
#include "common/rtcore/rtc_base/socket_address.h"
#include "common/rtcore/rtc_base/thread.h"
#include "common/rtcore/rtc_base/thread_checker.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool IsBlocking(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS;
}

rtc::PhysicalSocketServer* ServerOf(rtc::Thread* thread) {
  return static_cast<rtc::PhysicalSocketServer*>(thread->socketserver());
}

}  // namespace

QivAsyncSocket::QivAsyncSocket(rtc::Thread* thread, Delegate* delegate)
    : thread_(thread), delegate_(delegate), alive_(std::make_shared<bool>(true)) {}

QivAsyncSocket::QivAsyncSocket(rtc::Thread* thread, Delegate* delegate,
                               std::unique_ptr<rtc::AsyncSocket> s)
    : thread_(thread),
      delegate_(delegate),
      socket_(std::move(s)),
      connected_(true),
      alive_(std::make_shared<bool>(true)) {
  Watch();
}

QivAsyncSocket::~QivAsyncSocket() {
  *alive_ = false;
  Disconnect();
}

void QivAsyncSocket::DestroySoon(rtc::Thread* thread, std::unique_ptr<QivAsyncSocket> socket) {
  if (!socket) return;
  socket->Disconnect();
  std::shared_ptr<QivAsyncSocket> doomed(std::move(socket));
  thread->PostFunctor(RTC_FROM_HERE, [doomed] {});
}

void QivAsyncSocket::Watch() {
  socket_->SignalReadEvent.connect(this, &QivAsyncSocket::OnReadEvent);
  socket_->SignalWriteEvent.connect(this, &QivAsyncSocket::OnWriteEvent);
  socket_->SignalConnectEvent.connect(this, &QivAsyncSocket::OnConnectEvent);
  socket_->SignalCloseEvent.connect(this, &QivAsyncSocket::OnCloseEvent);
}

int QivAsyncSocket::ConnectToHost(const std::string& host, int port) {
  RTC_DCHECK_RUN_ON(thread_);
  Disconnect();
  socket_ = ServerOf(thread_)->CreateNonBlockingSocket(AF_INET, SOCK_STREAM);
  if (!socket_) return EMFILE;
  Watch();
  if (socket_->Connect(rtc::SocketAddress(host, port)) != 0 && !IsBlocking(socket_->GetError())) {
    const int error = socket_->GetError();
    socket_.reset();
    return error ? error : ECONNREFUSED;
  }
  return 0;
}

int QivAsyncSocket::AcceptOnInterface(const std::string& host, int port) {
  RTC_DCHECK_RUN_ON(thread_);
  Disconnect();
  // Made by hand for SO_REUSEADDR: a restarted host must get its port back while old
  // connections linger in TIME_WAIT.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    close(fd);
    return EINVAL;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    return error;
  }
  socket_ = ServerOf(thread_)->AdoptSocket(fd);
  if (!socket_) return EMFILE;
  Watch();
  if (socket_->Listen(16) != 0) {
    const int error = socket_->GetError();
    socket_.reset();
    return error ? error : EINVAL;
  }
  listening_ = true;
  return 0;
}

void QivAsyncSocket::ReadDataToLength(size_t length, long tag) {
  RTC_DCHECK_RUN_ON(thread_);
  read_pending_ = true;
  read_length_ = length;
  read_have_ = 0;
  read_tag_ = tag;
  // The buffer grows as the bytes arrive: a length the peer announced commits no memory before
  // the peer has sent it.
  read_buffer_.Clear();
  // Bytes may already wait in the kernel without a new readiness event: look on the next turn
  // of the loop (not now, so a delegate that reads again from its read event does not recurse).
  std::weak_ptr<bool> alive = alive_;
  thread_->PostFunctor(RTC_FROM_HERE, [this, alive] {
    if (auto flag = alive.lock(); flag && *flag) TryRead();
  });
}

void QivAsyncSocket::WriteData(std::vector<uint8_t> bytes, long tag) {
  RTC_DCHECK_RUN_ON(thread_);
  if (!socket_ || !connected_) return;
  writes_.push_back({std::move(bytes), 0, tag});
  if (writes_.size() == 1) TryWrite();
}

void QivAsyncSocket::Disconnect() {
  if (!socket_) return;
  socket_->Close();
  // This may run inside one of the socket's own events, whose signal is locked while it
  // emits: the closed socket is destroyed by a task of its own, outside any event.
  std::shared_ptr<rtc::AsyncSocket> closed(std::move(socket_));
  thread_->PostFunctor(RTC_FROM_HERE, [closed] {});
  connected_ = false;
  listening_ = false;
  read_pending_ = false;
  writes_.clear();
}

size_t QivAsyncSocket::ReadBufferCapacity() const { return read_buffer_.capacity(); }

size_t QivAsyncSocket::ReadBytesArrived() const { return read_have_; }

bool QivAsyncSocket::IsConnected() const { return socket_ && connected_; }

int QivAsyncSocket::LocalPort() const { return socket_ ? socket_->GetLocalAddress().port() : 0; }

void QivAsyncSocket::OnReadEvent(rtc::AsyncSocket*) {
  if (listening_) {
    for (;;) {
      std::unique_ptr<rtc::AsyncSocket> accepted = socket_->Accept(nullptr);
      if (!accepted) return;
      const std::shared_ptr<bool> alive = alive_;
      delegate_->OnSocketAccepted(this, std::unique_ptr<QivAsyncSocket>(new QivAsyncSocket(
                                            thread_, delegate_, std::move(accepted))));
      if (!*alive || !socket_) return;  // the delegate stopped listening
    }
  }
  TryRead();
}

void QivAsyncSocket::OnWriteEvent(rtc::AsyncSocket*) { TryWrite(); }

void QivAsyncSocket::OnConnectEvent(rtc::AsyncSocket*) {
  connected_ = true;
  delegate_->OnSocketConnected(this);
}

void QivAsyncSocket::OnCloseEvent(rtc::AsyncSocket*, int error) { Closed(error); }

void QivAsyncSocket::Closed(int error) {
  RTC_LOG(kLogInfo) << "[QivSocket] connection closed, error = " << error;
  Disconnect();
  delegate_->OnSocketDisconnected(this, error);
}

void QivAsyncSocket::TryRead() {
  while (socket_ && read_pending_) {
    if (read_have_ == read_length_) {
      read_pending_ = false;
      std::vector<uint8_t> data = read_buffer_.Take(read_have_);
      delegate_->OnSocketRead(this, std::move(data), read_tag_);
      return;
    }
    // Room for one chunk per receive. The capacity grows by a quarter of what has arrived (at
    // least a chunk), so it stays within a quarter of what the peer has sent; a growth moves the
    // bytes instead of copying them.
    const size_t room = std::min(read_length_ - read_have_, kReadChunk);
    if (read_have_ + room > read_buffer_.capacity() &&
        !read_buffer_.Reserve(
            std::min(read_length_, read_have_ + std::max(kReadChunk, read_have_ / 4)))) {
      Closed(ENOMEM);
      return;
    }
    const int got = socket_->Recv(read_buffer_.data() + read_have_, room, nullptr);
    if (got < 0) {
      if (IsBlocking(socket_->GetError())) return;  // the close event reports an end of stream
      Closed(socket_->GetError());
      return;
    }
    read_have_ += static_cast<size_t>(got);
  }
}

void QivAsyncSocket::TryWrite() {
  while (socket_ && !writes_.empty()) {
    PendingWrite& front = writes_.front();
    if (front.sent < front.bytes.size()) {
      const int sent =
          socket_->Send(front.bytes.data() + front.sent, front.bytes.size() - front.sent);
      if (sent < 0) {
        if (IsBlocking(socket_->GetError())) return;  // the write event resumes
        Closed(socket_->GetError());
        return;
      }
      front.sent += static_cast<size_t>(sent);
      if (front.sent < front.bytes.size()) return;
    }
    const long tag = front.tag;
    writes_.pop_front();
    const std::shared_ptr<bool> alive = alive_;
    delegate_->OnSocketWritten(this, tag);
    if (!*alive) return;  // the delegate destroyed this socket
  }
}
