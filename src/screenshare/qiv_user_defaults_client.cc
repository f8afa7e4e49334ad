#include "screenshare/qiv_user_defaults_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/rtcore/rtc_base/thread.h"
#include "platform/app_group/application_group.h"
#include "platform/video_compression/sample_buffer.h"

const char kQivKeyFrameVideo[] = "KEY_USER_DEFAULT_FRAME_VIDEO";
const char kQivKeyFrameAudioApp[] = "KEY_USER_DEFAULT_FRAME_AUDIO_APP";

namespace {
// Each write first waits this long, leaving the reader time between two writes.
constexpr auto kWritePause = std::chrono::milliseconds(5);

rtc::Thread* StartSerialQueue(const char* name) {
  // Never destroyed: writes of any client may still be queued while the process ends.
  auto* queue = new rtc::Thread();
  queue->SetName(name, nullptr);
  queue->Start();
  return queue;
}
}  // namespace

rtc::Thread* QivUserDefaultsClient::SEND_VIDEO_SERIAL_QUEUE() {
  static rtc::Thread* const queue = StartSerialQueue("com.pelmor.rtc.screenshare.video.data");
  return queue;
}

rtc::Thread* QivUserDefaultsClient::SEND_AUDIO_SERIAL_QUEUE() {
  static rtc::Thread* const queue = StartSerialQueue("com.pelmor.rtc.screenshare.audio.data");
  return queue;
}

bool QivUserDefaultsPacket::packetWithSampleBuffer(const platform::SampleBuffer& sample,
                                                   QivMessage* record) {
  std::unique_ptr<QivBroadcastPacket> packet = QivBroadcastPacket::packetWithSampleBuffer(sample);
  if (!packet) return false;
  const qiv_broadcast_packet_t& h = packet->header;
  *record = QivMessage();
  record->SetInt("dataType", kQivDataTypeVideo)
      .SetInt("format", h.format)
      .SetInt("width", h.width)
      .SetInt("height", h.height)
      .SetInt("strideY", h.strideY)
      .SetInt("strideU", h.strideU)
      .SetInt("strideV", h.strideV)
      .SetInt("dataLength", h.dataLenght)
      .SetBytes("data", packet->data.data(), packet->data.size())
      .SetInt("rotation", h.rotation);
  return true;
}

bool QivUserDefaultsPacket::audioPacketWithSampleBuffer(const platform::SampleBuffer& sample,
                                                        uint16_t type, QivMessage* record) {
  std::unique_ptr<QivBroadcastPacket> packet =
      QivBroadcastPacket::audioPacketWithSampleBuffer(sample, type);
  if (!packet) return false;
  const qiv_broadcast_packet_t& h = packet->header;
  *record = QivMessage();
  record->SetInt("dataType", type)
      .SetBytes("data", packet->data.data(), packet->data.size())
      .SetInt("sampleRate", h.sampleRate)
      .SetInt("sampleSize", h.sampleSize)
      .SetInt("channels", h.channels);
  return true;
}

bool QivUserDefaultsPacket::packetWithSampleBuffer(const platform::SampleBuffer& sample,
                                                   uint16_t type, QivMessage* record) {
  return type == kQivDataTypeVideo ? packetWithSampleBuffer(sample, record)
                                   : audioPacketWithSampleBuffer(sample, type, record);
}

QivUserDefaultsClient::QivUserDefaultsClient(platform::GroupUserDefaults* defaults)
    : userDefautls_(defaults) {}

QivUserDefaultsClient::~QivUserDefaultsClient() {
  // The queued writes use this client and its defaults.
  std::unique_lock<std::mutex> lock(pending_mutex_);
  pending_done_.wait(lock, [this] { return pending_writes_ == 0; });
}

void QivUserDefaultsClient::PostWrite(rtc::Thread* queue, std::function<void()> write) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    ++pending_writes_;
  }
  queue->PostFunctor(RTC_FROM_HERE, [this, write = std::move(write)] {
    write();
    std::lock_guard<std::mutex> lock(pending_mutex_);
    --pending_writes_;
    pending_done_.notify_all();
  });
}

void QivUserDefaultsClient::sendVideoFrame(const QivMessage* record, bool isAsync) {
  if (!record) return;
  std::this_thread::sleep_for(kWritePause);
  if (!isAsync) {
    userDefautls_->SetValue(kQivKeyFrameVideo, record->ToJson());
    return;
  }
  PostWrite(SEND_VIDEO_SERIAL_QUEUE(), [this, json = record->ToJson()] {
    userDefautls_->SetValue(kQivKeyFrameVideo, json);
  });
}

void QivUserDefaultsClient::sendAudioPacket(const QivBroadcastPacket* packet, uint16_t type) {
  if (type != kQivDataTypeAppAudio) return;
  sendAudioPacket(&mRecordingAudioPacketPoolAPP_, packet, type, kQivKeyFrameAudioApp);
}

std::vector<uint8_t> QivUserDefaultsClient::BundleOf(const std::deque<QivBroadcastPacket>& pool) {
  size_t total = 0;
  for (const QivBroadcastPacket& packet : pool) total += kQivPacketHeaderSize + packet.data.size();
  std::vector<uint8_t> bundle;
  bundle.reserve(total);
  for (const QivBroadcastPacket& packet : pool) {
    const std::vector<uint8_t> wire = QivBroadcastPacket::packetToNSData(packet);
    bundle.insert(bundle.end(), wire.begin(), wire.end());
  }
  return bundle;
}

void QivUserDefaultsClient::sendAudioPacket(std::deque<QivBroadcastPacket>* pool,
                                            const QivBroadcastPacket* packet, uint16_t type,
                                            const std::string& key) {
  if (!packet) return;
  pool->push_back(*packet);
  while (pool->size() > kAudioPacketPoolSize) pool->pop_front();
  StoreBundle(BundleOf(*pool), pool->size(), type, key);
}

void QivUserDefaultsClient::sendAudioPacketAsync(std::deque<QivBroadcastPacket>* pool,
                                                 const QivBroadcastPacket* packet, uint16_t type,
                                                 const std::string& key) {
  if (!packet) return;
  std::lock_guard<std::mutex> caller(scLock_);
  std::this_thread::sleep_for(kWritePause);
  {
    std::lock_guard<std::mutex> lock(semaphoreLock_);
    pool->push_back(*packet);
    while (pool->size() > kAudioPacketPoolSize) pool->pop_front();
  }
  PostWrite(SEND_AUDIO_SERIAL_QUEUE(), [this, pool, type, key] {
    std::this_thread::sleep_for(kWritePause);
    std::vector<uint8_t> bundle;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(semaphoreLock_);
      if (pool->empty()) return;
      bundle = BundleOf(*pool);
      count = pool->size();
    }
    StoreBundle(bundle, count, type, key);
  });
}

void QivUserDefaultsClient::StoreBundle(const std::vector<uint8_t>& bundle, size_t count,
                                        uint16_t type, const std::string& key) {
  QivMessage record;
  record.SetInt("dataType", type)
      .SetBytes("data", bundle.data(), bundle.size())
      .SetInt("packetCount", static_cast<int64_t>(count));
  userDefautls_->SetValue(key, record.ToJson());
}
