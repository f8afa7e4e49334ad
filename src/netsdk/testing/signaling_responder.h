// Test peer: the server side of signaling on loopback, for tests of the engine and its plugins.
// It listens on a UDP port of 127.0.0.1 and, on request, behind a websocket test server (the
// TCP path). Each path runs its own reliable signaling layer (version-3 packets, as a client in
// stream mode 0 sends them) and:
//   - answers PUB with a final response whose mini-SDP echoes the request's tracks (SSRCs,
//     payload types, codecs) and whose session echoes its header-extension pairs, or with a
//     scripted failure: 404, 611, or silence (nothing is sent back, not even acknowledgements);
//   - answers STOP and heartbeats with 200 unless silent;
//   - records every request and every RTP packet it receives.
// UDP runs on the responder's own thread, started by the constructor and joined by the
// destructor; the websocket path runs on the websocket server's thread. Resend timers fire on
// the UDP path only: nothing is lost over TCP.
#ifndef NETSDK_TESTING_SIGNALING_RESPONDER_H_
#define NETSDK_TESTING_SIGNALING_RESPONDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/signaling/nubo/mini_sdp.h"

struct sockaddr_in;

namespace qivnet {

class TestWebsocketServer;

class SignalingResponder {
 public:
  enum class Path { kUdp = 0, kWebsocket = 1 };
  // How PUB requests on a path are answered.
  enum class Answer { kEcho, kNotFound, kOverloaded, kSilent };

  // A request as the responder read it; url, sdp and session are filled for PUB.
  struct Request {
    Path path = Path::kUdp;
    uint32_t type = 0;  // the signaling message type
    uint16_t message_id = 0;
    std::string url;
    nubo::MiniSdp sdp;
    nubo::SessionInfo session;
  };
  struct RtpRecord {
    Path path = Path::kUdp;
    uint32_t ssrc = 0;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    bool marker = false;
    size_t size = 0;
  };

  // Listens on `udp_port` of 127.0.0.1, or on a free one for 0.
  explicit SignalingResponder(bool websocket = false, int udp_port = 0);
  ~SignalingResponder();
  SignalingResponder(const SignalingResponder&) = delete;
  SignalingResponder& operator=(const SignalingResponder&) = delete;

  // 0 when the port could not be bound.
  int udp_port() const { return udp_port_; }
  // The websocket server's port, 0 without one.
  int websocket_port() const;
  void SetAnswer(Path path, Answer answer);

  std::vector<Request> Requests(uint32_t type);
  std::vector<RtpRecord> Rtp();
  // Wait up to `timeout_ms` for that many PUB requests or RTP packets, across both paths.
  bool WaitForPublishes(size_t count, int timeout_ms = 5000);
  bool WaitForRtp(size_t count, int timeout_ms = 5000);

 private:
  class Channel;

  void RunUdp();
  void Record(const Request& request);
  void Record(const RtpRecord& rtp);
  bool WaitFor(const std::function<bool()>& done, int timeout_ms);

  int udp_fd_ = -1;
  int udp_port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::unique_ptr<sockaddr_in> udp_peer_;  // the last sender; UDP thread only
  std::unique_ptr<Channel> udp_;           // UDP thread only
  std::unique_ptr<Channel> websocket_;     // websocket server thread only
  std::unique_ptr<TestWebsocketServer> websocket_server_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<RtpRecord> rtp_;
};

}  // namespace qivnet

#endif  // NETSDK_TESTING_SIGNALING_RESPONDER_H_
