// Publishes encoded H.264, H.265 and AAC over one RTMP client: builds the FLV tag body of each
// packet (sequence headers, frames, SEI user data in H.264 frames) and sends it as one RTMP
// message on chunk stream 4. Every wait of the client for incoming data polls the pusher,
// which aborts it once Stop was called or the operation being timed has run past its limit,
// and reports such a time-out through the owner's callback.
//
// All calls except Stop, SetSei and the statistics getters come from one thread (the pusher
// plugin's queue). Constructing a pusher routes the client library's process-wide log into
// the tagged logger.
#ifndef RTMP_RTMP_PUSHER_H_
#define RTMP_RTMP_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp/rtmp_chunk_stream.h"

struct RtmpClient;

namespace avcore {

// Connect results.
constexpr int32_t kRtmpConnectOk = 0;
constexpr int32_t kRtmpConnectBadUrl = -1;  // null, shorter than 8 characters, or no client
constexpr int32_t kRtmpConnectSetupUrlFailed = -2;
constexpr int32_t kRtmpConnectFailed = -3;        // socket or handshake
constexpr int32_t kRtmpConnectStreamFailed = -4;  // publish

// Frame types of the send calls (the packets' kind flags).
constexpr int32_t kRtmpFrameInter = 1;
constexpr int32_t kRtmpFrameKey = 5;
constexpr int32_t kRtmpFrameAudio = 6;
constexpr int32_t kRtmpFrameParamSets = 9;
constexpr int32_t kRtmpFrameAudioConfig = 10;

// Result of a video send whose input can never go out as it is (no parameter sets yet, a frame
// in neither byte form, an unknown kind): the caller drops it instead of trying again.
constexpr int32_t kRtmpSendDropped = -1;

constexpr int32_t kRtmpMaxSeiSize = 4000;
constexpr int32_t kRtmpMaxParamSetSize = 1024;
constexpr int32_t kRtmpMaxAacConfigSize = 512;

using RtmpTimeoutCallback = void (*)(int32_t timeout_ms, void* user);
using RtmpSeiCallback = void (*)(void* user);

class IRtmp {
 public:
  virtual ~IRtmp() = default;
  // 0 or one of the kRtmpConnect* results.
  virtual int32_t Connect(const char* url, RtmpTimeoutCallback on_timeout, void* user,
                          const char* flash_version) = 0;
  virtual bool IsConnected() = 0;
  // Video: 1 when sent (a parameter-set packet: when its sets were taken), 0 when a send failed
  // and may be tried again, kRtmpSendDropped when the input cannot be sent. A frame may come
  // as 4-byte big-endian length prefixes or as Annex B (3- or 4-byte start codes); its
  // parameter sets may lead a key frame or come before it in a packet of their own, and are
  // kept for later key frames and connections. A video frame's message timestamp is its
  // decode time `dts_ms`; `cts_ms` is its pts minus its dts.
  virtual int32_t SendH264Data(const uint8_t* data, int32_t size, int32_t frame_type,
                               int64_t dts_ms, int64_t cts_ms, bool param_sets_changed) = 0;
  virtual int32_t SendH265Data(const uint8_t* data, int32_t size, int32_t frame_type,
                               int64_t dts_ms, int64_t cts_ms, bool param_sets_changed) = 0;
  // Nonzero when sent or skipped by rule, 0 when a send failed.
  virtual int32_t SendAacData(const uint8_t* data, int32_t size, int32_t frame_type,
                              int64_t pts_ms) = 0;
  virtual int32_t SendMetaData(double fps, double width, double height, double video_rate,
                               double audio_rate) = 0;
  virtual int32_t Reconnect() = 0;
  virtual void Disconnect() = 0;
  virtual void SetSendTimeout(int32_t ms) = 0;
  virtual void Stop() = 0;
  // Stop for good: a later Connect does not clear it, so its waits end at once too. Any
  // thread.
  virtual void Abort() = 0;
  virtual bool IsTimeout() = 0;
  // 0, or -1 for a size outside 1 to kRtmpMaxSeiSize. Any thread.
  virtual int32_t SetSei(const uint8_t* data, int32_t size, int32_t repeat, int32_t delay_ms,
                         bool key_frame_only, bool g_delay, RtmpSeiCallback on_first_sent,
                         void* user) = 0;
  // The client's socket statistics, 0 without a client. Any thread.
  virtual int32_t GetAvgQueuedBytes() = 0;
  virtual int32_t GetAvgSendTime() = 0;
  virtual int32_t GetSendBufferSize() = 0;
  // Bytes the link carried so far (RTMP_GetDeliveredBytes), -1 when unknown. Any thread.
  virtual int64_t GetDeliveredBytes() { return -1; }
};

// ---- FLV tag bodies ----

// One NAL unit inside a frame, from its header byte on.
struct NalUnitView {
  const uint8_t* data = nullptr;
  int32_t size = 0;
};

// How the NAL units of an encoded frame are delimited.
enum class NalByteForm { kNone, kLengthPrefixed, kAnnexB };

// Splits an encoded video frame into its NAL units. The frame is read as 4-byte big-endian
// length prefixes when they cover it exactly, else as Annex B when it begins with a 3- or
// 4-byte start code (zero bytes before a start code belong to it, not to the unit before);
// kNone, with no units, when it is neither.
NalByteForm SplitNalUnits(const uint8_t* data, int32_t size, std::vector<NalUnitView>* units);

// The units again, each behind its 4-byte big-endian length, as FLV carries them.
std::vector<uint8_t> LengthPrefixedUnits(const std::vector<NalUnitView>& units);

// Parameter sets of a stream: H.264 SPS and PPS, H.265 also the VPS.
struct VideoParamSets {
  std::vector<uint8_t> vps;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;

  bool Complete(bool hevc) const { return !sps.empty() && !pps.empty() && (!hevc || !vps.empty()); }
  bool operator==(const VideoParamSets& o) const {
    return vps == o.vps && sps == o.sps && pps == o.pps;
  }
  bool operator!=(const VideoParamSets& o) const { return !(*this == o); }
};

// Takes the first parameter set of each kind among `units` into `sets`, replacing the one of
// that kind there (H.264 types 7 and 8; H.265 types 32 to 34). Units above
// kRtmpMaxParamSetSize bytes do not fit a sequence header and are left. Returns how many
// were taken.
int TakeParamSets(const std::vector<NalUnitView>& units, bool hevc, VideoParamSets* sets);

// AVC sequence header body: 17 00 00 00 00 and the AVCDecoderConfigurationRecord.
std::vector<uint8_t> AvcSequenceHeader(const NalUnitView& sps, const NalUnitView& pps);
// HEVC sequence header body: 1C 00 00 00 00 and the HEVCDecoderConfigurationRecord with fixed
// general fields (Main, level 3.0, 4:2:0, 8-bit).
std::vector<uint8_t> HevcSequenceHeader(const NalUnitView& vps, const NalUnitView& sps,
                                        const NalUnitView& pps);
// Video frame body: `first` (frame and codec byte), 01, 24-bit composition offset, the SEI
// NAL unit (may be empty), then the frame data.
std::vector<uint8_t> VideoFrameBody(uint8_t first, int64_t cts_ms, const uint8_t* sei,
                                    int32_t sei_size, const uint8_t* data, int32_t size);
// AAC body: AF, packet type (0 configuration, 1 raw frame), data.
std::vector<uint8_t> AacBody(uint8_t packet_type, const uint8_t* data, int32_t size);
// Length-prefixed SEI NAL unit of type 5 (user data unregistered) with the UUID chosen by
// `g_delay` and `data`, escaped against start-code emulation.
std::vector<uint8_t> SeiNalUnit(const uint8_t* data, int32_t size, bool g_delay);

class RtmpPusher : public IRtmp {
 public:
  static constexpr int32_t kDefaultSendTimeoutMs = 1000;
  static constexpr int32_t kConnectTimeoutMs = 10000;

  RtmpPusher();
  ~RtmpPusher() override;

  RtmpPusher(const RtmpPusher&) = delete;
  RtmpPusher& operator=(const RtmpPusher&) = delete;

  int32_t Connect(const char* url, RtmpTimeoutCallback on_timeout, void* user,
                  const char* flash_version) override;
  bool IsConnected() override;
  int32_t SendH264Data(const uint8_t* data, int32_t size, int32_t frame_type, int64_t dts_ms,
                       int64_t cts_ms, bool param_sets_changed) override;
  int32_t SendH265Data(const uint8_t* data, int32_t size, int32_t frame_type, int64_t dts_ms,
                       int64_t cts_ms, bool param_sets_changed) override;
  int32_t SendAacData(const uint8_t* data, int32_t size, int32_t frame_type,
                      int64_t pts_ms) override;
  int32_t SendMetaData(double fps, double width, double height, double video_rate,
                       double audio_rate) override;
  int32_t Reconnect() override;
  void Disconnect() override;
  void SetSendTimeout(int32_t ms) override;
  void Stop() override;
  void Abort() override;
  bool IsTimeout() override;
  int32_t SetSei(const uint8_t* data, int32_t size, int32_t repeat, int32_t delay_ms,
                 bool key_frame_only, bool g_delay, RtmpSeiCallback on_first_sent,
                 void* user) override;
  int32_t GetAvgQueuedBytes() override;
  int32_t GetAvgSendTime() override;
  int32_t GetSendBufferSize() override;
  int64_t GetDeliveredBytes() override;

 private:
  static int Interrupt(void* user);
  int CheckInterrupt();
  bool Stopped() const { return stop_ || aborted_; }
  void StartTiming(int32_t timeout_ms);
  void FreeClient();
  bool has_client() const { return has_client_; }
  // Sends one message on chunk stream 4; false without a connected client or on failure.
  bool SendMessage(uint8_t type, int64_t timestamp, const std::vector<uint8_t>& body);
  bool SendAacConfig(const uint8_t* data, int32_t size, int64_t pts_ms);
  // The shared part of the two video sends.
  int32_t SendVideo(bool hevc, const uint8_t* data, int32_t size, int32_t frame_type,
                    int64_t dts_ms, int64_t cts_ms, bool param_sets_changed);
  bool SendVideoSequenceHeader(bool hevc);
  // Logs why a video input was dropped, once until a video frame goes out again.
  int32_t DropVideo(const char* format, int32_t value);
  // The pending SEI for a frame (a copy; empty when none is due).
  std::vector<uint8_t> TakeSei(bool key_frame);

  RtmpTimeoutCallback on_timeout_ = nullptr;
  void* user_ = nullptr;
  std::string url_;
  std::string flash_version_;
  std::unique_ptr<RtmpClient> client_;
  std::atomic<bool> has_client_{false};  // client_ is set; read by the statistics getters
  RTMP_Interrupt interrupt_;
  bool param_sets_sent_ = false;     // the video sequence header went out on this connection
  // The newest parameter sets of each kind, kept across connections, and those the last
  // sequence header of this connection carried.
  VideoParamSets param_sets_;
  VideoParamSets sent_param_sets_;
  bool header_due_ = false;  // a parameter-set packet said its sets changed
  bool drop_logged_ = false;
  bool aac_config_sent_ = false;     // the AAC sequence header went out on this connection
  std::vector<uint8_t> aac_config_;  // the latest AudioSpecificConfig, kept across connections
  int32_t send_timeout_ms_ = kDefaultSendTimeoutMs;

  // Read by the interrupt, which the client polls from the sending thread; Stop comes from
  // any thread.
  std::atomic<bool> stop_{false};
  std::atomic<bool> aborted_{false};  // set by Abort, never cleared
  std::atomic<bool> timing_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<int64_t> last_activity_ms_{-1};
  std::atomic<int32_t> current_timeout_ms_{kConnectTimeoutMs};

  std::mutex sei_lock_;  // guards the SEI slot and its schedule
  std::vector<uint8_t> sei_;
  int64_t sei_set_ms_ = 0;
  int32_t sei_repeat_ = 0;
  int32_t sei_delay_ms_ = 0;
  bool sei_key_frame_only_ = false;
  RtmpSeiCallback sei_callback_ = nullptr;
  void* sei_user_ = nullptr;
  int32_t sei_sent_ = 0;
};

}  // namespace avcore

#endif  // RTMP_RTMP_PUSHER_H_
