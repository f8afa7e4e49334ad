// Test peer: the server side of signaling on loopback, for tests of the engine and its plugins.
// It listens on a UDP port of 127.0.0.1 and, on request, behind a websocket test server (the
// TCP path). Each path runs its own reliable signaling layer (version-3 packets, as a client in
// stream mode 0 sends them) and:
//   - answers PUB with a final response whose mini-SDP echoes the request's tracks (SSRCs,
//     payload types, codecs) and whose session echoes its header-extension pairs, or with a
//     scripted failure: 404, 403, 611, 501, no answer (the request is acknowledged, and
//     heartbeats are answered, as a server that does not know the stream does), or silence
//     (nothing is sent back, not even acknowledgements);
//   - answers SUB like PUB, PUBU and SUBU with 200 and the request's tracks, STOP, NWRF and
//     heartbeats with 200 (heartbeats with a scripted code, such as 503) unless silent;
//   - answers version-2 requests (a client in stream mode 1, which sends its own copies) with
//     plain version-2 packets, every copy of a request once;
//   - sends server requests over UDP on demand: STOP, notifications and the mobility notice
//     that makes a connected client refresh its network;
//   - records every request and every RTP packet it receives, and a transcript of the
//     signaling both ways; hands media datagrams to an optional handler.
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
  enum class Answer {
    kEcho,
    kNotFound,
    kOverloaded,
    kSilent,
    kForbidden,
    kNotImplemented,
    kUnanswered
  };

  // A request as the responder read it; url, sdp and session are filled for PUB, SUB, PUBU and
  // SUBU, url for STOP.
  struct Request {
    Path path = Path::kUdp;
    uint32_t type = 0;  // the signaling message type
    uint16_t message_id = 0;
    std::string url;
    nubo::MiniSdp sdp;
    nubo::SessionInfo session;
    uint8_t stream_mode = 0;  // PUB and SUB
    uint8_t version = 3;      // the TLV version: 3 through the reliable layer, 2 plain
  };
  struct RtpRecord {
    Path path = Path::kUdp;
    uint32_t ssrc = 0;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    bool marker = false;
    size_t size = 0;
  };

  // Called on the path's thread with each RTP or non-signaling RTCP datagram after it is
  // recorded.
  using MediaHandler = std::function<void(const uint8_t* data, size_t size, bool rtcp)>;
  // Called on the path's thread after a PUB, SUB, PUBU or SUBU was answered with 200.
  using AnsweredHandler = std::function<void(const Request& request)>;
  struct Handlers {
    MediaHandler media;
    AnsweredHandler answered;
  };

  // Listens on `udp_port` of 127.0.0.1, or on a free one for 0.
  explicit SignalingResponder(bool websocket = false, int udp_port = 0);
  SignalingResponder(bool websocket, int udp_port, Handlers handlers);
  ~SignalingResponder();
  SignalingResponder(const SignalingResponder&) = delete;
  SignalingResponder& operator=(const SignalingResponder&) = delete;

  // 0 when the port could not be bound.
  int udp_port() const { return udp_port_; }
  // The websocket server's port, 0 without one.
  int websocket_port() const;
  void SetAnswer(Path path, Answer answer);
  // The code heartbeats on the path are answered with (200 until set).
  void SetHeartbeatCode(Path path, uint16_t code);

  // Sends a datagram to the last UDP sender from any thread; false before anyone sent.
  bool SendUdp(const uint8_t* data, size_t size);
  // Server requests to the last UDP sender, in the mode of its last request; sent by the UDP
  // thread within one tick. A notification body is a nested item list.
  void SendStop(const std::string& url, uint16_t code);
  void SendNotify(uint8_t type, const std::string& body);
  // The mobility notice: a connected client in stream mode 0 answers it with a network refresh
  // (NWRF). `nonce` is cut or padded to the notice's four bytes.
  void SendMobilityNotice(const std::string& nonce);

  // One line per signaling packet each way, in order: "<- " received, "-> " sent.
  std::vector<std::string> Transcript();
  bool WaitForTranscript(const std::string& line_start, int timeout_ms = 5000);

  std::vector<Request> Requests(uint32_t type);
  std::vector<RtpRecord> Rtp();
  // Wait up to `timeout_ms` for that many PUB requests or RTP packets, across both paths.
  bool WaitForPublishes(size_t count, int timeout_ms = 5000);
  bool WaitForRtp(size_t count, int timeout_ms = 5000);

 private:
  class Channel;

  void RunUdp();
  void RunPosted();
  void Post(std::function<void()> task);
  void Record(const Request& request);
  void Record(const RtpRecord& rtp);
  void Note(std::string line);
  void OnMedia(const uint8_t* data, size_t size, bool rtcp);
  bool WaitFor(const std::function<bool()>& done, int timeout_ms);

  int udp_fd_ = -1;
  int udp_port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  const Handlers handlers_;
  std::mutex peer_mutex_;
  std::unique_ptr<sockaddr_in> udp_peer_;  // the last sender; written by the UDP thread
  std::unique_ptr<Channel> udp_;           // UDP thread only
  std::unique_ptr<Channel> websocket_;     // websocket server thread only
  std::unique_ptr<TestWebsocketServer> websocket_server_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::vector<RtpRecord> rtp_;
  std::vector<std::string> transcript_;
  std::vector<std::function<void()>> posted_;  // run by the UDP thread
};

}  // namespace qivnet

#endif  // NETSDK_TESTING_SIGNALING_RESPONDER_H_
