// The shared-defaults transport of the extension: each video frame replaces the record under
// "KEY_USER_DEFAULT_FRAME_VIDEO"; each application-audio packet joins a pool of the last
// kAudioPacketPoolSize packets, which is written whole (wire forms back to back, oldest first)
// under "KEY_USER_DEFAULT_FRAME_AUDIO_APP". QivUserDefaultsPacket builds the dictionary
// records.
//
// Threads: the synchronous calls run on the caller's thread without a lock (the extension's
// sample thread). The asynchronous ones write from two process-wide serial queues (one for
// video, one for audio) and change their pool under a lock; a pool is used by one form only.
// The destructor waits for the client's queued writes.
#ifndef SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_
#define SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "screenshare/qiv_broadcast_packet.h"
#include "screenshare/qiv_message.h"

namespace rtc {
class Thread;
}  // namespace rtc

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

  // The serial queues of the asynchronous writes, started at first use, kept for the
  // process's life.
  static rtc::Thread* SEND_VIDEO_SERIAL_QUEUE();
  static rtc::Thread* SEND_AUDIO_SERIAL_QUEUE();

  // Synchronous: written before returning (the extension's choice); asynchronous: written
  // later from the video queue. Each frame replaces the previous one.
  void sendVideoFrame(const QivMessage* record, bool isAsync);
  // Only application audio (type 2) is written, synchronously, from the client's own pool.
  void sendAudioPacket(const QivBroadcastPacket* packet, uint16_t type);
  // Appends the packet to `pool` (keeping the newest kAudioPacketPoolSize) and writes the
  // pool's bundle under `key`: at once, or later from the audio queue (nothing when the pool
  // is empty by then). `pool` must outlive the client.
  void sendAudioPacket(std::deque<QivBroadcastPacket>* pool, const QivBroadcastPacket* packet,
                       uint16_t type, const std::string& key);
  void sendAudioPacketAsync(std::deque<QivBroadcastPacket>* pool, const QivBroadcastPacket* packet,
                            uint16_t type, const std::string& key);
  // The bundle of a pool as it is written.
  static std::vector<uint8_t> BundleOf(const std::deque<QivBroadcastPacket>& pool);

 private:
  // Runs `write` on `queue`, counted so that the destructor can wait for it.
  void PostWrite(rtc::Thread* queue, std::function<void()> write);
  void StoreBundle(const std::vector<uint8_t>& bundle, size_t count, uint16_t type,
                   const std::string& key);

  platform::GroupUserDefaults* userDefautls_;
  std::deque<QivBroadcastPacket> mRecordingAudioPacketPoolAPP_;
  // Serialises the asynchronous callers.
  std::mutex scLock_;
  // Guards the pools of the asynchronous form (taken and given back on one thread each time).
  std::mutex semaphoreLock_;
  std::mutex pending_mutex_;
  std::condition_variable pending_done_;
  int pending_writes_ = 0;
};

#endif  // SCREENSHARE_QIV_USER_DEFAULTS_CLIENT_H_
