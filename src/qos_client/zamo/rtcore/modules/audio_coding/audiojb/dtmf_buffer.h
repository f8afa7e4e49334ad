// Telephone events of a received stream: parses their 4-byte payloads, merges the repeated
// packets of one key press and keeps the events in play order; playout asks which event covers
// the current timestamp. Single-threaded (used under the jitter buffer's lock).
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_BUFFER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <list>

namespace rtcore_qos {

struct DtmfEvent {
  uint32_t timestamp = 0;
  int event_no = 0;  // 0-9, 10 "*", 11 "#", 12-15 A-D
  int volume = 0;    // attenuation in dB, 0..63
  int duration = 0;  // samples, 1..65535
  bool end_bit = false;
};

class DtmfBuffer {
 public:
  static constexpr int kOk = 0;
  static constexpr int kPayloadTooShort = 2;
  static constexpr int kInvalidEventParameters = 3;
  static constexpr int kInvalidSampleRate = 4;

  explicit DtmfBuffer(int fs_hz);
  virtual ~DtmfBuffer();
  DtmfBuffer(const DtmfBuffer&) = delete;
  DtmfBuffer& operator=(const DtmfBuffer&) = delete;

  virtual void Flush();
  // kOk, or kInvalidEventParameters.
  virtual int InsertEvent(const DtmfEvent& event);
  // True when an event covers `current_timestamp`; `event` may be null.
  virtual bool GetEvent(uint32_t current_timestamp, DtmfEvent* event);
  virtual size_t Length() const;
  virtual bool Empty() const;
  // kOk for 8000, 16000, 32000 and 48000 Hz, else kInvalidSampleRate with nothing changed.
  virtual int SetSampleRate(int fs_hz);

  // kOk, or kPayloadTooShort for fewer than 4 bytes. Both pointers must be valid.
  static int ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                        DtmfEvent* event);

 private:
  static bool CompareEvents(const DtmfEvent& a, const DtmfEvent& b);

  uint32_t max_extrapolation_samples_ = 0;
  uint32_t frame_len_samples_ = 0;
  std::list<DtmfEvent> buffer_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_DTMF_BUFFER_H_
