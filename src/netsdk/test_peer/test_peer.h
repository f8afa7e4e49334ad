// Test peer: a media-server stand-in on loopback for end-to-end tests of real-time pushes. Its
// signaling is the signaling responder's (scriptable answers, server requests, a transcript);
// from each answered PUB it adds the request's tracks as receive streams of a QoS engine handle
// of its own, feeds that handle every RTP and RTCP datagram and sends the handle's RTCP
// (reports, NACKs, key-frame requests, transport feedback) back through the same UDP socket.
// Audio is decoded in the handle's decode callback with libavcodec (AAC with the mini-SDP's
// AudioSpecificConfig, or Opus); video frames are pulled and decoded with libavcodec's H.264
// decoder. The receive side runs at 48 kHz only: a track announced at another rate is not
// added and is reported in Problems().
//
// Threads: the responder's UDP thread delivers media and answers; the handle runs its own; the
// peer pulls audio every 10 ms on one thread and video on another. All start in the
// constructor and stop in the destructor, which first stops pulling, then the handle's input,
// then the handle, then the responder. Readers may be called from any thread.
#ifndef NETSDK_TEST_PEER_TEST_PEER_H_
#define NETSDK_TEST_PEER_TEST_PEER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/test_peer/rtp_stream_counter.h"
#include "netsdk/testing/signaling_responder.h"

struct zamo_handle_s;
struct zamo_audio_decode_input;
struct zamo_audio_decode_output;
struct zamo_rtp_info;

namespace qivnet {

class TestPeer {
 public:
  // A pulled video access unit (Annex B) and what the decoder made of it.
  struct AccessUnit {
    uint32_t ssrc = 0;
    int64_t time_us = 0;  // capture time as the handle reports it
    int64_t render_time_ms = 0;
    int64_t pulled_ms = 0;  // peer clock
    uint16_t picture_id = 0;  // for H.264, the RTP sequence number of the frame's last packet
    bool key = false;
    bool decoded = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
  };
  // One audio frame decoded in the decode callback.
  struct AudioFrame {
    uint32_t ssrc = 0;
    uint32_t sample_rate = 0;
    int channels = 0;
    int samples_per_channel = 0;
    int64_t decoded_ms = 0;  // peer clock
  };
  struct Track {
    uint32_t ssrc = 0;
    bool audio = false;
    std::string msid;
    std::string codec;  // "opus", "AAC" or "H264"
    uint32_t sample_rate = 0;
    int channels = 0;
    std::string aac_config;
    RtpStreamCounter::Config rtp;
  };

  // A quality report for the client, as the server's upstream (notification type 2) or
  // downstream (type 7) notification carries it.
  struct NotifyReport {
    uint16_t rtt_ms = 0;
    uint8_t loss_rate = 0;
    uint16_t bandwidth_kbps = 0;  // upstream: the audio share; downstream: the publisher total
    std::vector<uint32_t> ssrcs;  // one stream entry each
  };

  explicit TestPeer(bool websocket = false);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  SignalingResponder& signaling() { return *responder_; }
  int port() const { return responder_->udp_port(); }

  void SendUpstreamNotify(const NotifyReport& report);
  void SendDownstreamNotify(const NotifyReport& report);

  std::vector<Track> Tracks();
  std::vector<AccessUnit> AccessUnits();
  std::vector<AudioFrame> AudioFrames();
  // The SEI NAL units (header byte included) of the pulled access units, in order.
  std::vector<std::vector<uint8_t>> SeiUnits();
  int video_decode_errors();
  int audio_decode_errors();
  // Every RTCP packet the handle sent, in order.
  std::vector<std::vector<uint8_t>> RtcpSent();
  // RTP timestamps of the SSRC's media frames in arrival order.
  std::vector<uint32_t> FrameTimestamps(uint32_t ssrc);
  // What crossed the wire for one SSRC (zeros for an unknown one).
  RtpStreamCounter::Counts Counts(uint32_t ssrc);
  // Audio at an unsupported rate and other reasons a track was not received.
  std::vector<std::string> Problems();

  // The NAL units of an Annex B access unit, start codes and trailing zeros removed.
  static std::vector<std::vector<uint8_t>> NalUnits(const std::vector<uint8_t>& au);
  // Polls `done` every 5 ms for up to `timeout_ms`.
  static bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 5000);

 private:
  class Decoder;

  static void OnSendRtcp(void* user, const uint8_t* packet, size_t length);
  static void OnSendRtp(void* user, const uint8_t* packet, size_t length, const zamo_rtp_info* info,
                        uint16_t packet_id);
  static int OnDecodeAudio(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                           zamo_audio_decode_output* output);

  void OnMedia(const uint8_t* data, size_t size, bool rtcp);
  void OnAnswered(const SignalingResponder::Request& request);
  void AddTrack(const Track& track);
  void PullAudio();
  void PullVideo();
  Decoder* DecoderOf(uint32_t ssrc);

  std::unique_ptr<SignalingResponder> responder_;
  zamo_handle_s* handle_ = nullptr;

  // Guards the handle's input against the destructor: set, the UDP thread leaves it alone.
  std::mutex input_mutex_;
  bool closing_ = false;

  std::mutex mutex_;  // everything below
  std::vector<Track> tracks_;
  std::map<uint32_t, std::unique_ptr<Decoder>> decoders_;  // never removed while threads run
  std::map<uint32_t, RtpStreamCounter> counters_;
  std::vector<AccessUnit> access_units_;
  std::vector<AudioFrame> audio_frames_;
  std::vector<std::vector<uint8_t>> sei_units_;
  std::vector<std::vector<uint8_t>> rtcp_sent_;
  std::vector<std::string> problems_;
  int video_decode_errors_ = 0;
  int audio_decode_errors_ = 0;

  std::atomic<bool> stop_{false};
  std::thread audio_thread_;
  std::thread video_thread_;
};

}  // namespace qivnet

#endif  // NETSDK_TEST_PEER_TEST_PEER_H_
