// screenshare_read_peak: the host's peak memory while a large screen-share payload arrives over
// its channel socket, next to the least a reader can hold, a plain buffer of the arrived bytes
// written once. A peer on loopback announces a 60 MiB payload and sends 31 MiB of it (the read
// still waits for the rest), or the whole 60 MiB (the read delivers it). Each case prints the
// bytes that arrived, the rise of the process's peak resident memory (VmHWM, reset before each
// run through /proc/self/clear_refs) over its resident memory at the start, for the socket and
// for the reference, and the socket's rise over the arrived bytes. The delivered payload is
// checked byte for byte. Exits 0, or 1 with the reason a case was refused (the peak cannot be
// reset, no connection, the bytes did not arrive intact). Run it from a release build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/thread.h"
#include "screenshare/qiv_async_socket.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kAnnounced = 60 * kMiB;
constexpr long kTag = 1;

uint8_t PatternAt(size_t index) { return static_cast<uint8_t>(index % 251); }

// A field of /proc/self/status in bytes, or -1.
int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line[length] == ':') {
      return std::stoll(line.substr(length + 1)) * 1024;
    }
  }
  return -1;
}

// Resets the peak to the current resident memory and returns that, or -1.
int64_t ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) return -1;
  return StatusBytes("VmRSS");
}

// Accepts one connection and reads `length` bytes from it.
class Reader : public QivAsyncSocket::Delegate {
 public:
  explicit Reader(size_t length) : length_(length) {}
  void OnSocketAccepted(QivAsyncSocket*, std::unique_ptr<QivAsyncSocket> connection) override {
    connection_ = std::move(connection);
    connection_->ReadDataToLength(length_, kTag);
  }
  void OnSocketRead(QivAsyncSocket*, std::vector<uint8_t> data, long) override {
    bool intact = data.size() == length_;
    for (size_t i = 0; intact && i < data.size(); ++i) intact = data[i] == PatternAt(i);
    intact_ = intact;
    delivered_ = true;
  }
  size_t Arrived() const { return connection_ ? connection_->ReadBytesArrived() : 0; }
  void Close() { connection_.reset(); }
  bool delivered() const { return delivered_; }
  bool intact() const { return intact_; }

 private:
  const size_t length_;
  std::unique_ptr<QivAsyncSocket> connection_;
  std::atomic<bool> delivered_{false};
  std::atomic<bool> intact_{false};
};

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendPattern(int fd, size_t bytes) {
  std::vector<uint8_t> piece(251 * 4096);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = PatternAt(i);
  for (size_t sent = 0; sent < bytes;) {
    const size_t want = std::min(piece.size() - sent % piece.size(), bytes - sent);
    const ssize_t done = send(fd, piece.data() + sent % piece.size(), want, MSG_NOSIGNAL);
    if (done <= 0) return false;
    sent += static_cast<size_t>(done);
  }
  return true;
}

// The peak's rise while `sent` bytes of the announced payload reach the host's socket; an empty
// string or the reason the run is refused.
std::string SocketRise(size_t sent, int64_t* rise) {
  rtc::Thread thread;
  thread.Start();
  std::string error;
  {
    Reader reader(kAnnounced);
    QivAsyncSocket listener(&thread, &reader);
    const int port = thread.Invoke<int>(RTC_FROM_HERE, [&] {
      return listener.AcceptOnInterface("127.0.0.1", 0) == 0 ? listener.LocalPort() : 0;
    });
    const int64_t start = ResetPeak();
    const int fd = port > 0 ? ConnectTo(port) : -1;
    if (start < 0) {
      error = "the peak memory cannot be reset";
    } else if (fd < 0) {
      error = "no loopback connection";
    } else if (!SendPattern(fd, sent)) {
      error = "the host stopped reading";
    } else {
      const bool whole = sent == kAnnounced;
      const auto arrived = [&] {
        if (whole) return reader.delivered();
        return thread.Invoke<size_t>(RTC_FROM_HERE, [&] { return reader.Arrived(); }) == sent;
      };
      while (!arrived()) usleep(1000);
      *rise = StatusBytes("VmHWM") - start;
      if (whole && !reader.intact()) error = "the payload did not arrive intact";
    }
    if (fd >= 0) close(fd);
    thread.Invoke<void>(RTC_FROM_HERE, [&] {
      reader.Close();
      listener.Disconnect();
    });
  }
  thread.Stop();
  return error;
}

// The same for a plain buffer of `sent` bytes written once.
int64_t ReferenceRise(size_t sent) {
  const int64_t start = ResetPeak();
  std::vector<uint8_t> buffer(sent);
  for (size_t i = 0; i < sent; ++i) buffer[i] = PatternAt(i);
  // Read back, so the writes are not left out.
  const uint8_t last = buffer.empty() ? 0 : buffer.back();
  if (last != PatternAt(sent - 1)) return -1;
  return StatusBytes("VmHWM") - start;
}

}  // namespace

int main() {
  // 31 MiB of the announced 60 MiB, then the whole payload.
  for (const size_t mib : {size_t{31}, size_t{60}}) {
    const size_t sent = mib * kMiB;
    int64_t rise = 0;
    const std::string error = SocketRise(sent, &rise);
    if (!error.empty()) {
      printf("screenshare read peak: %zu MiB refused: %s\n", mib, error.c_str());
      return 1;
    }
    const int64_t reference = ReferenceRise(sent);
    printf(
        "screenshare read peak: %zu of %zu MiB arrived: peak +%.1f MiB, reference +%.1f MiB, "
        "%.2f x the arrived bytes\n",
        mib, kAnnounced / kMiB, static_cast<double>(rise) / kMiB,
        static_cast<double>(reference) / kMiB,
        static_cast<double>(rise) / static_cast<double>(sent));
  }
  return 0;
}
