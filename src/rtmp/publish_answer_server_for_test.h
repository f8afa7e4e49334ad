// Test helper: a loopback RTMP server for the publish outcomes nginx cannot be made to give. It
// takes the handshake, answers connect and createStream, and answers every publish as told:
// with an error status that refuses the stream, with the publish's start and a close right
// after it, before any media arrives, or with the start and a close after kVideoPerConnection
// video messages. Connections are served one after another, so each of a client's
// reconnections is a publish of its own. Header-only so it stays out of the library.
#ifndef RTMP_PUBLISH_ANSWER_SERVER_FOR_TEST_H_
#define RTMP_PUBLISH_ANSWER_SERVER_FOR_TEST_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace rtmp_test {

// A TCP socket listening on a free loopback port (`*port`), or -1.
inline int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

class PublishAnswerServer {
 public:
  enum class Answer { kRefuse, kStartThenClose, kStartThenCloseAfterVideo };
  // Video messages a kStartThenCloseAfterVideo server takes on each connection.
  static constexpr int kVideoPerConnection = 3;

  // `code` is the status code of a refusal; `description` goes with it.
  explicit PublishAnswerServer(Answer answer, std::string code = "NetStream.Publish.BadName",
                               std::string description = "")
      : answer_(answer), code_(std::move(code)), description_(std::move(description)) {
    listen_fd_ = ListenOnLoopback(&port_);
    if (listen_fd_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }

  ~PublishAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  PublishAnswerServer(const PublishAnswerServer&) = delete;
  PublishAnswerServer& operator=(const PublishAnswerServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string Url(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
  }
  // Publish commands answered so far.
  int publishes() const { return publishes_.load(); }
  // Video messages taken so far, on all connections.
  int videos() const { return videos_.load(); }

 private:
  static constexpr int kPollMs = 50;
  static constexpr size_t kChunkSize = 128;  // both directions: neither side changes it
  static constexpr uint32_t kStreamId = 1;

  struct Incoming {
    uint32_t size = 0;
    uint8_t type = 0;
    bool extended = false;
    std::string body;
  };

  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Session(fd);
      close(fd);
    }
  }

  void Session(int fd) {
    std::string c0c1;
    std::string c2;
    if (!Read(fd, 1537, &c0c1)) return;
    // S0, S1 (time and version zero, then filler), S2 echoing C1.
    if (!Write(fd, std::string(1, '\x03') + std::string(1536, '\x5a') + c0c1.substr(1))) return;
    if (!Read(fd, 1536, &c2)) return;
    std::map<int, Incoming> channels;
    uint8_t type = 0;
    std::string body;
    int videos = 0;
    while (ReadMessage(fd, &channels, &type, &body)) {
      if (type == 0x09) {
        ++videos_;
        if (++videos == kVideoPerConnection && answer_ == Answer::kStartThenCloseAfterVideo) return;
      }
      std::string name;
      double txn = 0;
      if (type != 0x14 || !ParseCommand(body, &name, &txn)) continue;
      if (name == "connect") {
        if (!Write(fd, Message(3, 0, Result(txn, 0)))) return;
      } else if (name == "createStream") {
        if (!Write(fd, Message(3, 0, Result(txn, kStreamId)))) return;
      } else if (name == "publish") {
        ++publishes_;
        const bool refuse = answer_ == Answer::kRefuse;
        const std::string status = refuse ? Status("error", code_, description_)
                                          : Status("status", "NetStream.Publish.Start", "");
        if (!Write(fd, Message(5, kStreamId, status)) || answer_ == Answer::kStartThenClose) {
          return;
        }
      }
    }
  }

  // Waits for input while the server runs; false at its end, or when the peer has gone.
  bool Read(int fd, size_t n, std::string* out) {
    out->clear();
    char buffer[4096];
    while (out->size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (poll(&p, 1, kPollMs) <= 0) continue;
      const ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out->size()), 0);
      if (got <= 0) return false;
      out->append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  static bool Write(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += static_cast<size_t>(sent);
    }
    return true;
  }

  static uint32_t Big(const std::string& bytes, size_t at, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
  }

  // Reads chunks until one completes a message.
  bool ReadMessage(int fd, std::map<int, Incoming>* channels, uint8_t* type, std::string* body) {
    static constexpr size_t kHeaderSize[] = {11, 7, 3, 0};
    std::string bytes;
    while (true) {
      if (!Read(fd, 1, &bytes)) return false;
      const int fmt = static_cast<uint8_t>(bytes[0]) >> 6;
      int id = bytes[0] & 0x3f;
      if (id < 2) {
        if (!Read(fd, id == 0 ? 1 : 2, &bytes)) return false;
        id = 64 + static_cast<uint8_t>(bytes[0]) +
             (id == 1 ? 256 * static_cast<uint8_t>(bytes[1]) : 0);
      }
      Incoming& in = (*channels)[id];
      if (!Read(fd, kHeaderSize[fmt], &bytes)) return false;
      if (fmt <= 2) in.extended = Big(bytes, 0, 3) == 0xFFFFFF;
      if (fmt <= 1) {
        in.size = Big(bytes, 3, 3);
        in.type = static_cast<uint8_t>(bytes[6]);
        in.body.clear();
      }
      if (in.extended && !Read(fd, 4, &bytes)) return false;
      const size_t n = std::min<size_t>(kChunkSize, in.size - in.body.size());
      if (!Read(fd, n, &bytes)) return false;
      in.body += bytes;
      if (in.body.size() < in.size) continue;
      *type = in.type;
      body->swap(in.body);
      in.body.clear();
      return true;
    }
  }

  // The name and transaction id that begin a command.
  static bool ParseCommand(const std::string& body, std::string* name, double* txn) {
    if (body.size() < 3 || body[0] != 0x02) return false;
    const size_t length = Big(body, 1, 2);
    if (body.size() < 3 + length + 9 || body[3 + length] != 0x00) return false;
    *name = body.substr(3, length);
    const uint64_t bits = (uint64_t{Big(body, 4 + length, 4)} << 32) | Big(body, 8 + length, 4);
    std::memcpy(txn, &bits, sizeof(bits));
    return true;
  }

  static void PutText(std::string* out, const std::string& text) {
    out->push_back(static_cast<char>(text.size() >> 8));
    out->push_back(static_cast<char>(text.size()));
    *out += text;
  }
  static void PutString(std::string* out, const std::string& text) {
    out->push_back(0x02);
    PutText(out, text);
  }
  static void PutNumber(std::string* out, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    out->push_back(0x00);
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(bits >> (8 * i)));
  }

  static std::string Result(double txn, double value) {
    std::string body;
    PutString(&body, "_result");
    PutNumber(&body, txn);
    body.push_back(0x05);
    PutNumber(&body, value);
    return body;
  }

  static std::string Status(const std::string& level, const std::string& code,
                            const std::string& description) {
    std::string body;
    PutString(&body, "onStatus");
    PutNumber(&body, 0);
    body.push_back(0x05);
    body.push_back(0x03);
    PutText(&body, "level");
    PutString(&body, level);
    PutText(&body, "code");
    PutString(&body, code);
    PutText(&body, "description");
    PutString(&body, description);
    body += std::string("\x00\x00\x09", 3);
    return body;
  }

  // A command message on chunk stream `id`: a full header, then the body in chunks.
  static std::string Message(int id, uint32_t stream, const std::string& body) {
    std::string out(1, static_cast<char>(id));
    out += std::string(3, '\0');  // timestamp
    for (int shift : {16, 8, 0}) out.push_back(static_cast<char>(body.size() >> shift));
    out.push_back(0x14);
    for (int shift : {0, 8, 16, 24}) out.push_back(static_cast<char>(stream >> shift));
    for (size_t at = 0; at < body.size(); at += kChunkSize) {
      if (at > 0) out.push_back(static_cast<char>(0xC0 | id));
      out += body.substr(at, kChunkSize);
    }
    return out;
  }

  const Answer answer_;
  const std::string code_;
  const std::string description_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> publishes_{0};
  std::atomic<int> videos_{0};
  std::thread thread_;
};

}  // namespace rtmp_test

#endif  // RTMP_PUBLISH_ANSWER_SERVER_FOR_TEST_H_
