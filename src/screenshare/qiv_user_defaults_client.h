// The shared-defaults transport of the extension: each video frame replaces the record under
// "KEY_USER_DEFAULT_FRAME_VIDEO"; each application-audio packet joins a pool of the last
// kAudioPacketPoolSize packets, which is written whole (wire forms back to back, oldest first)
// under "KEY_USER_DEFAULT_FRAME_AUDIO_APP". QivUserDefaultsPacket builds the dictionary
// records.
//
// Threads: the calls run on the caller's thread without a lock (the extension's sample thread).
#ifndef SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_
#define SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_message.h"

namespace platform {
class GroupUserDefaults;
class SampleBuffer;
}  // namespace platform

extern const char kQivKeyFrameVideo[];
extern const char kQivKeyFrameAudioApp[];

class QivUserDefaultsPacket {
 public:
  // Ten entries: dataType, format, width, height, strideY/U/V, dataLength, data, rotation.
  static bool packetWithSampleBuffer(const platform::SampleBuffer& sample, QivMessage* record);
  // Five entries: dataType, data, sampleRate, sampleSize, channels.
  static bool audioPacketWithSampleBuffer(const platform::SampleBuffer& sample, uint16_t type,
                                          QivMessage* record);
  static bool packetWithSampleBuffer(const platform::SampleBuffer& sample, uint16_t type,
                                     QivMessage* record);
};

class QivUserDefaultsClient {
 public:
  static constexpr size_t kAudioPacketPoolSize = 5;

  // The defaults are not owned.
  explicit QivUserDefaultsClient(platform::GroupUserDefaults* defaults);
  ~QivUserDefaultsClient();

  // Both forms write before returning (the extension uses the synchronous one).
  void sendVideoFrame(const QivMessage* record, bool isAsync);
  // Only application audio (type 2) is written.
  void sendAudioPacket(const QivBroadcastPacket* packet, uint16_t type);
  // The bundle of a pool as it is written.
  static std::vector<uint8_t> BundleOf(const std::deque<QivBroadcastPacket>& pool);

 private:
  void sendAudioPacket(std::deque<QivBroadcastPacket>* pool, const QivBroadcastPacket* packet,
                       uint16_t type, const std::string& key);

  platform::GroupUserDefaults* userDefautls_;
  std::deque<QivBroadcastPacket> mRecordingAudioPacketPoolAPP_;
};

#endif  // SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_
