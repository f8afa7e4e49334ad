#include "netsdk/testing/signaling_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "netsdk/common/netsdk_logger.h"
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/signaling/nubo/nubo_names.h"
#include "netsdk/signaling/nubo/rtcp_app_signal_reliable.h"
#include "netsdk/signaling/nubo/tlv_reader.h"
#include "netsdk/signaling/nubo/tlv_util.h"
#include "netsdk/signaling/nubo/tlv_writer.h"
#include "netsdk/testing/reliable_timer_list.h"
#include "netsdk/transport/ws/test_websocket_server.h"

namespace qivnet {
namespace {

constexpr uint8_t kRtcpApp = 204;
constexpr size_t kMinRtcpSize = 8;
constexpr size_t kRtpHeaderSize = 12;
constexpr uint32_t kServerSsrc = 0x5E5E5E5E;
constexpr int kTickMs = 10;
// The TLV versions: 3 for the reliable layer to frame, 2 for plain packets (stream mode 1).
constexpr uint8_t kReliableVersion = 3;
constexpr uint8_t kPlainVersion = 2;
constexpr uint16_t kCodeOk = 200;
constexpr size_t kMobilityNonceSize = 4;
const char kTraceId[] = "responder-trace";
const char* const kKindNames[] = {"req", "final", "temp", "ack"};

const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint16_t CodeOf(SignalingResponder::Answer answer) {
  switch (answer) {
    case SignalingResponder::Answer::kNotFound:
      return 404;
    case SignalingResponder::Answer::kOverloaded:
      return 611;
    case SignalingResponder::Answer::kForbidden:
      return 403;
    case SignalingResponder::Answer::kNotImplemented:
      return 501;
    default:
      return kCodeOk;
  }
}

std::string Line(const char* direction, uint32_t type, uint32_t kind, uint16_t id,
                 const std::string& rest) {
  char head[64];
  std::snprintf(head, sizeof(head), "%s%s %s id=%u", direction, nubo::NuboTypeLogName(type),
                kind < 4 ? kKindNames[kind] : "?", id);
  return rest.empty() ? std::string(head) : std::string(head) + " " + rest;
}

}  // namespace

// One path's signaling: its reliable layer, resend timers and scripted answers. Owned by the
// thread of its path; `answer` and `heartbeat_code` alone are set from the test.
class SignalingResponder::Channel : public RtcpAppSignalReliableCallback,
                                    public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  using Sender = std::function<void(const uint8_t*, size_t)>;

  Channel(SignalingResponder* owner, Path path, Sender send)
      : owner_(owner), path_(path), send_(std::move(send)) {
    layer_.SetCallback(this);
    layer_.SetTimerHandler(this);
  }
  ~Channel() override { layer_.Reset(); }

  std::atomic<Answer> answer{Answer::kEcho};
  std::atomic<uint16_t> heartbeat_code{kCodeOk};

  // One datagram or websocket message from the client.
  void OnPacket(const uint8_t* data, size_t size) {
    if (size >= kMinRtcpSize && data[1] == kRtcpApp) {
      layer_.OnReceiveData(data, size);
    } else if (size >= kMinRtcpSize && (data[1] >> 5) == 6) {
      // Other RTCP: handed on, not recorded.
      owner_->OnMedia(data, size, true);
    } else if (size >= kRtpHeaderSize && (data[0] >> 6) == 2) {
      RtpRecord rtp;
      rtp.path = path_;
      rtp.marker = (data[1] & 0x80) != 0;
      rtp.payload_type = data[1] & 0x7f;
      rtp.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
      rtp.ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
                 static_cast<uint32_t>(data[10]) << 8 | data[11];
      rtp.size = size;
      owner_->Record(rtp);
      owner_->OnMedia(data, size, false);
    }
  }

  void FireDueTimers(int64_t now) { timers_.FireDue(now, &layer_); }

  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&,
                                uint16_t) override {
    if (answer != Answer::kSilent) send_(data, length);
    return 0;
  }

  bool OnRecvData(const uint8_t* data, size_t length) override {
    nubo::FenkRtcpAppReader reader;
    if (!reader.Parse(data, length)) return true;
    const rtc::Buffer& body = reader.app().data();
    const nubo::TLVReader tlv(body.data(), body.size(), true);
    const uint32_t type = reader.app().sub_type();
    if (tlv.kind() != nubo::kNuboRequest) {
      // The client's answers to our requests, and acknowledgements of our answers.
      uint16_t code = 0;
      const bool has_code = tlv.GetU16(1, &code) == nubo::kTlvFound;
      owner_->Note(Line("<- ", type, tlv.kind(), tlv.message_id(),
                        has_code ? "code=" + std::to_string(code) : ""));
      return true;
    }
    Request request;
    request.path = path_;
    request.type = type;
    request.message_id = tlv.message_id();
    request.version = tlv.version();
    version_ = request.version;
    if (type == nubo::kNuboPub || type == nubo::kNuboSub || type == nubo::kNuboPubU ||
        type == nubo::kNuboSubU) {
      ReadStreamRequest(tlv, &request);
    } else if (type == nubo::kNuboStop) {
      request.url = tlv.GetString(3);
    }
    owner_->Note(Line("<- ", type, 0, request.message_id,
                      "v" + std::to_string(request.version) +
                          (request.url.empty() ? "" : " url=" + request.url)));
    owner_->Record(request);
    switch (type) {
      case nubo::kNuboPub:
      case nubo::kNuboSub:
        AnswerStreamRequest(request);
        break;
      case nubo::kNuboPubU:
      case nubo::kNuboSubU:
        SendFinal(request, kCodeOk, true);
        if (owner_->handlers_.answered) owner_->handlers_.answered(request);
        break;
      case nubo::kNuboHebt:
        SendFinal(request, heartbeat_code, false);
        break;
      case nubo::kNuboStop:
      case nubo::kNuboNwrf:
        SendFinal(request, kCodeOk, false);
        break;
      default:
        break;
    }
    return true;
  }
  void OnMsgAcked(uint16_t) override {}
  void OnAckTransportSn(uint16_t) override {}

  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) override {
    timers_.Add(msg, QivnetNowMillis() + delay_ms);
  }
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override { timers_.Remove(msg); }

  // A request of the server, in the mode of the client's last request.
  void SendRequest(uint32_t type, const std::function<void(nubo::TLVWriter*)>& items) {
    const uint16_t id = next_request_id_++;
    nubo::TLVWriter w(nubo::kNuboRequest, id, version_);
    items(&w);
    owner_->Note(Line("-> ", type, 0, id, ""));
    Send(type, id, w);
  }

  // The raw mobility notice: no TLV message, the nonce in the APP name.
  void SendMobilityNotice(const std::string& nonce) {
    uint8_t packet[12] = {0x80 | nubo::kNuboMobility,
                          kRtcpApp,
                          0,
                          2,
                          static_cast<uint8_t>(kServerSsrc >> 24),
                          static_cast<uint8_t>(kServerSsrc >> 16),
                          static_cast<uint8_t>(kServerSsrc >> 8),
                          static_cast<uint8_t>(kServerSsrc)};
    std::memcpy(packet + 8, nonce.data(), std::min(nonce.size(), kMobilityNonceSize));
    owner_->Note("-> ipswitch nonce=" + nonce.substr(0, kMobilityNonceSize));
    if (answer != Answer::kSilent) send_(packet, sizeof(packet));
  }

 private:
  static void ReadStreamRequest(const nubo::TLVReader& tlv, Request* request) {
    request->url = tlv.GetString(3);
    tlv.GetU8(12, &request->stream_mode);
    const std::string sdp = tlv.GetString(4);
    nubo::DecodeMiniSdp(&request->sdp, Data(sdp), sdp.size());
    const std::string ext = tlv.GetString(23);
    const nubo::TLVReader extension(Data(ext), ext.size(), false);
    rtc::BufferT<uint8_t> session;
    if (extension.GetBytes(7, &session) == nubo::kTlvFound) {
      nubo::DecodeSessionInfo(&request->session, session.data(), session.size());
    }
  }

  void AnswerStreamRequest(const Request& request) {
    const SignalingResponder::Answer scripted = answer;
    if (scripted == Answer::kSilent || scripted == Answer::kUnanswered) return;
    const uint16_t code = CodeOf(scripted);
    SendFinal(request, code, code == kCodeOk);
    if (code == kCodeOk && owner_->handlers_.answered) owner_->handlers_.answered(request);
  }

  // A final response to `request`; with `echo`, carrying its tracks (and, for PUB and SUB, its
  // session) in the layout of the type's final response.
  void SendFinal(const Request& request, uint16_t code, bool echo) {
    nubo::TLVWriter w(nubo::kNuboFinalResponse, request.message_id, request.version);
    w.PutU16(1, code);
    if (echo) {
      nubo::TLVWriter sdp;
      nubo::EncodeMiniSdp(request.sdp, &sdp);
      w.PutBytes(4, sdp.data(), sdp.size());
      if (request.type == nubo::kNuboPub || request.type == nubo::kNuboSub) {
        nubo::PutString(&w, 6, kTraceId);
        nubo::TLVWriter session;
        nubo::EncodeSessionInfo(request.session, &session);
        nubo::TLVWriter ext;
        ext.PutBytes(7, session.data(), session.size());
        w.PutBytes(23, ext.data(), ext.size());
      }
    }
    owner_->Note(Line("-> ", request.type, 1, request.message_id, "code=" + std::to_string(code)));
    Send(request.type, request.message_id, w);
  }

  // Version 3 goes through the reliable layer; version 2 leaves as it is, once per copy the
  // client sent.
  void Send(uint32_t type, uint16_t id, const nubo::TLVWriter& w) {
    const rtc::BufferT<uint8_t>& packet = writer_.Build(type, w.data(), w.size());
    if (w.data()[0] == kPlainVersion) {
      if (answer != Answer::kSilent) send_(packet.data(), packet.size());
      return;
    }
    layer_.SendMsgForReliable(packet.data(), packet.size(), 1, 0, "answer", id, true);
  }

  SignalingResponder* const owner_;
  const Path path_;
  const Sender send_;
  RtcpAppSignalReliable layer_;
  nubo::FenkRtcpAppWriter writer_{kServerSsrc};
  ReliableTimerList timers_;
  uint8_t version_ = kReliableVersion;  // of the client's last request
  uint16_t next_request_id_ = 1;
};

SignalingResponder::SignalingResponder(bool websocket, int udp_port)
    : SignalingResponder(websocket, udp_port, {}) {}

SignalingResponder::SignalingResponder(bool websocket, int udp_port, Handlers handlers)
    : handlers_(std::move(handlers)) {
  udp_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(udp_port));
  if (bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    udp_port_ = ntohs(addr.sin_port);
  }
  if (pipe(stop_pipe_) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;

  // The UDP channel answers the address that sent last.
  udp_peer_ = std::make_unique<sockaddr_in>();
  memset(udp_peer_.get(), 0, sizeof(sockaddr_in));
  udp_ = std::make_unique<Channel>(
      this, Path::kUdp, [this](const uint8_t* data, size_t size) { SendUdp(data, size); });
  if (websocket) {
    // Answers made while handling one message go back with it.
    auto outbox = std::make_shared<std::vector<std::string>>();
    websocket_ = std::make_unique<Channel>(
        this, Path::kWebsocket, [outbox](const uint8_t* data, size_t size) {
          outbox->emplace_back(reinterpret_cast<const char*>(data), size);
        });
    websocket_server_ =
        std::make_unique<TestWebsocketServer>(false, [this, outbox](const std::string& message) {
          websocket_->OnPacket(Data(message), message.size());
          std::vector<std::string> answers;
          answers.swap(*outbox);
          return answers;
        });
  }
  thread_ = std::thread([this] { RunUdp(); });
}

SignalingResponder::~SignalingResponder() {
  const char byte = 0;
  // One byte into an empty pipe: wakes the thread, which then ends.
  (void)!write(stop_pipe_[1], &byte, 1);
  thread_.join();
  websocket_server_.reset();  // joins the websocket thread before its channel goes
  close(udp_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

int SignalingResponder::websocket_port() const {
  return websocket_server_ ? websocket_server_->port() : 0;
}

void SignalingResponder::SetAnswer(Path path, Answer answer) {
  Channel* channel = path == Path::kUdp ? udp_.get() : websocket_.get();
  if (channel != nullptr) channel->answer = answer;
}

void SignalingResponder::SetHeartbeatCode(Path path, uint16_t code) {
  Channel* channel = path == Path::kUdp ? udp_.get() : websocket_.get();
  if (channel != nullptr) channel->heartbeat_code = code;
}

bool SignalingResponder::SendUdp(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  if (udp_peer_->sin_port == 0) return false;
  return sendto(udp_fd_, data, size, 0, reinterpret_cast<const sockaddr*>(udp_peer_.get()),
                sizeof(sockaddr_in)) == static_cast<ssize_t>(size);
}

void SignalingResponder::SendStop(const std::string& url, uint16_t code) {
  Post([this, url, code] {
    udp_->SendRequest(nubo::kNuboStop, [&](nubo::TLVWriter* w) {
      nubo::PutString(w, 3, url);
      w->PutU16(1, code);
    });
  });
}

void SignalingResponder::SendNotify(uint8_t type, const std::string& body) {
  Post([this, type, body] {
    udp_->SendRequest(nubo::kNuboNoti, [&](nubo::TLVWriter* w) {
      w->PutU8(19, type);
      w->PutU8(20, 1);
      nubo::PutString(w, 21, body);
    });
  });
}

void SignalingResponder::SendMobilityNotice(const std::string& nonce) {
  Post([this, nonce] { udp_->SendMobilityNotice(nonce); });
}

void SignalingResponder::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back(std::move(task));
}

void SignalingResponder::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(posted_);
  }
  for (const auto& task : tasks) task();
}

void SignalingResponder::OnMedia(const uint8_t* data, size_t size, bool rtcp) {
  if (handlers_.media) handlers_.media(data, size, rtcp);
}

void SignalingResponder::RunUdp() {
  uint8_t buffer[65536];
  for (;;) {
    pollfd fds[] = {{stop_pipe_[0], POLLIN, 0}, {udp_fd_, POLLIN, 0}};
    if (poll(fds, 2, kTickMs) > 0) {
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        sockaddr_in from;
        socklen_t from_len = sizeof(from);
        const ssize_t got = recvfrom(udp_fd_, buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got > 0) {
          {
            std::lock_guard<std::mutex> lock(peer_mutex_);
            *udp_peer_ = from;
          }
          udp_->OnPacket(buffer, static_cast<size_t>(got));
        }
      }
    }
    RunPosted();
    udp_->FireDueTimers(QivnetNowMillis());
  }
}

void SignalingResponder::Record(const Request& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

void SignalingResponder::Record(const RtpRecord& rtp) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp_.push_back(rtp);
  }
  cv_.notify_all();
}

void SignalingResponder::Note(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<std::string> SignalingResponder::Transcript() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

bool SignalingResponder::WaitForTranscript(const std::string& line_start, int timeout_ms) {
  return WaitFor(
      [&] {
        return std::any_of(transcript_.begin(), transcript_.end(), [&](const std::string& line) {
          return line.compare(0, line_start.size(), line_start) == 0;
        });
      },
      timeout_ms);
}

std::vector<SignalingResponder::Request> SignalingResponder::Requests(uint32_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

std::vector<SignalingResponder::RtpRecord> SignalingResponder::Rtp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtp_;
}

bool SignalingResponder::WaitForPublishes(size_t count, int timeout_ms) {
  return WaitFor(
      [&] {
        return static_cast<size_t>(std::count_if(
                   requests_.begin(), requests_.end(),
                   [](const Request& r) { return r.type == nubo::kNuboPub; })) >= count;
      },
      timeout_ms);
}

bool SignalingResponder::WaitForRtp(size_t count, int timeout_ms) {
  return WaitFor([&] { return rtp_.size() >= count; }, timeout_ms);
}

bool SignalingResponder::WaitFor(const std::function<bool()>& done, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
}

}  // namespace qivnet
