/*
 * Turns captured samples into key-value records and stores them as JSON in the shared defaults.
 * The record builders leave the sample handling to QivBroadcastPacket and copy chosen header
 * fields and the payload into a QivMessage. The client writes a video record as it stands, while
 * audio goes through a pool that is bundled anew for each write. With steady audio a packet
 * therefore appears in five successive records, which lets a reader miss some writes without
 * losing sound.
 */
#include "screenshare/qiv_user_defaults_client.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/app_group/application_group.h"
#include "platform/video_compression/sample_buffer.h"

const char kQivKeyFrameVideo[] = "KEY_USER_DEFAULT_FRAME_VIDEO";
const char kQivKeyFrameAudioApp[] = "KEY_USER_DEFAULT_FRAME_AUDIO_APP";

namespace {
// Each write first waits this long, leaving the reader time between two writes.
constexpr auto kWritePause = std::chrono::milliseconds(5);
}  // namespace

bool QivUserDefaultsPacket::packetWithSampleBuffer(const platform::SampleBuffer& sample,
                                                   QivMessage* record) {
  std::unique_ptr<QivBroadcastPacket> packet = QivBroadcastPacket::packetWithSampleBuffer(sample);
  // On failure the caller's record is left as it was; it is reset only once there is a packet to
  // describe.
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
  // The type is stored as the caller gave it, and no length entry is added: the size of the data
  // tells it.
  record->SetInt("dataType", type)
      .SetBytes("data", packet->data.data(), packet->data.size())
      .SetInt("sampleRate", h.sampleRate)
      .SetInt("sampleSize", h.sampleSize)
      .SetInt("channels", h.channels);
  return true;
}

bool QivUserDefaultsPacket::packetWithSampleBuffer(const platform::SampleBuffer& sample,
                                                   uint16_t type, QivMessage* record) {
  // Every type other than video takes the audio path, so the caller has to sort out unknown types
  // beforehand.
  return type == kQivDataTypeVideo ? packetWithSampleBuffer(sample, record)
                                   : audioPacketWithSampleBuffer(sample, type, record);
}

QivUserDefaultsClient::QivUserDefaultsClient(platform::GroupUserDefaults* defaults)
    : userDefautls_(defaults) {}

QivUserDefaultsClient::~QivUserDefaultsClient() = default;

void QivUserDefaultsClient::sendVideoFrame(const QivMessage* record, bool isAsync) {
  if (!record) return;
  // Blocks the calling thread whatever isAsync says: at 30 frames a second the pauses add up to
  // 150 ms of each second.
  std::this_thread::sleep_for(kWritePause);
  (void)isAsync;
  userDefautls_->SetValue(kQivKeyFrameVideo, record->ToJson());
}

void QivUserDefaultsClient::sendAudioPacket(const QivBroadcastPacket* packet, uint16_t type) {
  if (type != kQivDataTypeAppAudio) return;
  sendAudioPacket(&mRecordingAudioPacketPoolAPP_, packet, type, kQivKeyFrameAudioApp);
}

std::vector<uint8_t> QivUserDefaultsClient::BundleOf(const std::deque<QivBroadcastPacket>& pool) {
  size_t total = 0;
  // Summed first so that the bundle is allocated once: five packets of 1000 payload bytes need 5 *
  // (64 + 1000) = 5320 bytes.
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
  // The pool holds its own copy, so the caller may release the packet afterwards. The oldest go
  // first: after the sixth call packets 2 to 6 remain.
  pool->push_back(*packet);
  while (pool->size() > kAudioPacketPoolSize) pool->pop_front();
  const std::vector<uint8_t> bundle = BundleOf(*pool);
  QivMessage record;
  // packetCount grows from 1 to 5 over the first five calls and then stays at 5.
  record.SetInt("dataType", type)
      .SetBytes("data", bundle.data(), bundle.size())
      .SetInt("packetCount", static_cast<int64_t>(pool->size()));
  userDefautls_->SetValue(key, record.ToJson());
}
