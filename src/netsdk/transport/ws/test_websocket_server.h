// Test peer: a minimal RFC 6455 server on 127.0.0.1 (an ephemeral port). It answers the upgrade,
// relays every binary message to the other connected clients (or back to the sender with
// `echo`), answers pings with pongs and echoes close. With a binary handler, each binary
// message goes to the handler instead, and what it returns goes back to the sender (a peer built
// on this server). Knobs: refuse the upgrade, or stop answering pings. One thread, started by the constructor and joined by the destructor.
// Header-only so it stays out of the library.
#ifndef NETSDK_TRANSPORT_WS_TEST_WEBSOCKET_SERVER_H_
#define NETSDK_TRANSPORT_WS_TEST_WEBSOCKET_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/message_digest.h"

namespace qivnet {

// The server thread alone touches the connections. What a test reads or changes while it runs is
// either atomic or guarded by mutex_.
class TestWebsocketServer {
 public:
  // Called on the server thread with one binary message; returns the messages to answer with.
  using BinaryHandler = std::function<std::vector<std::string>(const std::string&)>;

  // Socket, port and stop pipe are ready before the thread starts, so port() is valid and clients
  // can connect once the constructor returns.
  explicit TestWebsocketServer(bool echo = true, BinaryHandler handler = nullptr)
      : echo_(echo), handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 8);
    if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~TestWebsocketServer() {
    const char byte = 0;
    // One byte into an empty pipe: wakes the thread, which then ends.
    (void)!write(stop_pipe_[1], &byte, 1);
    // The join comes before the closes, because until then the thread may still be using these
    // descriptors and conns_.
    thread_.join();
    for (Conn& c : conns_) close(c.fd);
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }
  TestWebsocketServer(const TestWebsocketServer&) = delete;
  TestWebsocketServer& operator=(const TestWebsocketServer&) = delete;

  int port() const { return port_; }
  // Read when a request is complete, so it affects later upgrades and not connections already
  // open.
  void set_refuse_upgrade(bool refuse) { refuse_ = refuse; }
  void set_answer_pings(bool answer) { answer_pings_ = answer; }
  int binary_messages() const { return binary_messages_; }
  std::vector<std::string> texts() {
    // The lock covers the copy, so the caller gets a list that the server thread no longer
    // changes.
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  std::vector<std::string> pings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pings_;
  }

  static std::string AcceptFor(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[20];
    rtc::ComputeDigest("sha-1", input.data(), input.size(), digest, sizeof(digest));
    return rtc::Base64::Encode(digest, sizeof(digest));
  }
  // An unmasked server frame with FIN.
  static std::string Frame(int opcode, const std::string& payload) {
    // 0x80 is FIN: opcode 2 gives 0x82.
    std::string out(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(n);
    } else if (n < 65536) {
      out += static_cast<char>(126);
      // High byte first: a length of 3000 is sent as 0x0B, 0xB8.
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xff);
    } else {
      out += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((uint64_t{n} >> (8 * i)) & 0xff);
    }
    return out + payload;
  }

 private:
  // `in` collects received bytes until a request or frame is complete. An fd of -1 marks a
  // connection closed during the current round.
  struct Conn {
    int fd;
    bool upgraded;
    std::string in;
  };

  void Run() {
    for (;;) {
      // Rebuilt each round with two fixed entries in front, so entry i belongs to conns_[i - 2].
      std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        // Appended at the end, so the indexes of the others hold; the new connection is first
        // polled in the next round.
        if (fd >= 0) conns_.push_back({fd, false, {}});
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 2];
        char buf[65536];
        ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
        if (got <= 0) {
          close(c.fd);
          // The slot stays until the loop is over, since removing it here would shift the
          // connections behind it against their poll entries.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(got));
        if (!c.upgraded) {
          Upgrade(&c);
        }
        // Not an else branch: the read that completed the request may already have brought frames.
        if (c.upgraded) Frames(&c);
      }
      std::vector<Conn> open;
      for (Conn& c : conns_) {
        if (c.fd >= 0) open.push_back(c);
      }
      conns_.swap(open);
    }
  }

  void Upgrade(Conn* c) {
    const size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // Keeps the CRLF of the last header line, so the search for the key's line end succeeds even
    // when the key comes last.
    const std::string request = c->in.substr(0, end + 2);
    // Removes the request and its empty line; bytes after them stay for Frames.
    c->in.erase(0, end + 4);
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name);
    std::string key;
    if (at != std::string::npos) {
      key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    }
    // A refused connection stays open but is not marked as upgraded, so its further bytes are not
    // read as frames.
    if (refuse_ || key.empty()) {
      Send(c->fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    Send(c->fd,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
             AcceptFor(key) + "\r\n\r\n");
    c->upgraded = true;
  }

  // Decodes complete masked client frames.
  void Frames(Conn* c) {
    // One read may hold several frames or part of one. The loop handles the complete ones and
    // leaves the rest in `in` for the next read.
    for (;;) {
      const std::string& in = c->in;
      if (in.size() < 2) return;
      const int opcode = in[0] & 0x0f;
      uint64_t len = in[1] & 0x7f;
      size_t pos = 2;
      if (len == 126 || len == 127) {
        const size_t ext = len == 126 ? 2 : 8;
        if (in.size() < 2 + ext) return;
        len = 0;
        // The cast is needed where char is signed: a byte such as 0xB8 would otherwise be
        // sign-extended and set the higher bits of the length.
        for (size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
        pos += ext;
      }
      // The four key bytes are counted for each frame without looking at the mask bit, so clients
      // must mask.
      if (in.size() < pos + 4 + len) return;
      const char* key = in.data() + pos;
      std::string payload(in.data() + pos + 4, static_cast<size_t>(len));
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
      // The payload has been copied out by now, so the frame's bytes can go.
      c->in.erase(0, pos + 4 + static_cast<size_t>(len));
      Handle(c, opcode, payload);
    }
  }

  // Sorts by opcode: 2 binary, 1 text, 9 ping, 8 close; others are dropped. FIN is not looked at,
  // so a message has to arrive in one frame.
  void Handle(Conn* c, int opcode, const std::string& payload) {
    if (opcode == 2 && handler_) {
      ++binary_messages_;
      for (const std::string& answer : handler_(payload)) Send(c->fd, Frame(2, answer));
    } else if (opcode == 2) {
      ++binary_messages_;
      for (Conn& other : conns_) {
        // Skips connections closed earlier in this round or not yet upgraded. With echo only the
        // sender matches, without it only the others.
        if (other.fd >= 0 && other.upgraded && (echo_ ? &other == c : &other != c)) {
          Send(other.fd, Frame(2, payload));
        }
      }
    } else if (opcode == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(payload);
    } else if (opcode == 9) {
      {
        // Released before the pong is sent, so a slow send does not hold up a test calling
        // pings().
        std::lock_guard<std::mutex> lock(mutex_);
        pings_.push_back(payload);
      }
      if (answer_pings_) Send(c->fd, Frame(10, payload));
    } else if (opcode == 8) {
      Send(c->fd, Frame(8, payload));
    }
  }

  static void Send(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error result instead of SIGPIPE; the rest is then dropped, and the connection is
      // closed when recv notices.
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  const bool echo_;
  const BinaryHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> answer_pings_{true};
  std::atomic<int> binary_messages_{0};
  // Guards texts_ and pings_.
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::string> pings_;
  std::vector<Conn> conns_;  // server thread only
  std::thread thread_;
};

}  // namespace qivnet

#endif  // NETSDK_TRANSPORT_WS_TEST_WEBSOCKET_SERVER_H_
