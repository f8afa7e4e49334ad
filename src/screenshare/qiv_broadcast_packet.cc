/*
 * Turns captured samples into packets, and packets into wire bytes and back. Raw video is copied
 * out of the locked pixel buffer, audio becomes interleaved 16-bit samples, and H.264 samples are
 * rewritten from length-prefixed units to start codes. The three builders start from the same
 * empty header, so their packets pass isMatchedVersion(), and they return null when a sample can't
 * be used. Parsing copies the header as received and leaves the version check to the caller.
 */
#include "screenshare/qiv_broadcast_packet.h"

#include <sys/time.h>

#include <cstring>

#include "common/rtcore/rtc_base/logging.h"
#include "platform/audio/audio_unit.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/sample_buffer.h"
#include "screenshare/qiv_log_limit.h"

namespace {

// Format flags of an audio stream description.
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// One process-wide counter per kind of failure, atomic so that threads can share it. The three
// audio failures count together.
std::atomic<int64_t> g_unsupported_lines{0};
std::atomic<int64_t> g_params_lines{0};
std::atomic<int64_t> g_audio_lines{0};
std::atomic<int64_t> g_h264_lines{0};

const uint8_t kStartCode[4] = {0, 0, 0, 1};

// Milliseconds since the Unix epoch: 2 s and 500000 us give 2500. This clock can jump when the
// system time is set.
uint64_t WallClockMs() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

}  // namespace

qiv_broadcast_packet_t QivEmptyPacketHeader() {
  // The braces initialise the whole header, so a field that a builder leaves alone still goes out
  // with a defined value.
  qiv_broadcast_packet_t header{};
  header.magic = kQivPacketMagic;
  header.version = kQivPacketVersion;
  return header;
}

std::vector<uint8_t> QivBroadcastPacket::packetToNSData(const QivBroadcastPacket& packet) {
  // The size follows the header's announced length, not the payload's: 10 announced with 6 held
  // gives the header, 6 bytes and 4 zeros. A longer payload is cut to the announced length.
  std::vector<uint8_t> wire(kQivPacketHeaderSize + packet.header.dataLenght, 0);
  memcpy(wire.data(), &packet.header, kQivPacketHeaderSize);
  if (!packet.data.empty() && packet.header.dataLenght != 0) {
    // Never past the payload the packet holds: a header announcing more leaves zeros.
    memcpy(wire.data() + kQivPacketHeaderSize, packet.data.data(),
           std::min<size_t>(packet.data.size(), packet.header.dataLenght));
  }
  return wire;
}

std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::packetWithNSData(const uint8_t* bytes,
                                                                         size_t length) {
  if (!bytes || length < kQivPacketHeaderSize) return nullptr;
  auto packet = std::make_unique<QivBroadcastPacket>();
  memcpy(&packet->header, bytes, kQivPacketHeaderSize);
  if (packet->header.dataLenght != 0 && length > kQivPacketHeaderSize) {
    const size_t available = length - kQivPacketHeaderSize;
    // Takes the smaller of what arrived and what was announced. With 100 announced and 40 present,
    // data holds 40 bytes while the header still says 100, so use data.size() as the bound when
    // reading the payload.
    const size_t take = std::min<size_t>(available, packet->header.dataLenght);
    packet->data.assign(bytes + kQivPacketHeaderSize, bytes + kQivPacketHeaderSize + take);
  }
  return packet;
}

// No length comes with the pointer: the caller must guarantee a full header followed by as many
// readable bytes as that header announces.
std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::packetWithRawData(const uint8_t* raw) {
  if (!raw) return nullptr;
  auto packet = std::make_unique<QivBroadcastPacket>();
  memcpy(&packet->header, raw, kQivPacketHeaderSize);
  if (packet->header.dataLenght != 0) {
    packet->data.assign(raw + kQivPacketHeaderSize,
                        raw + kQivPacketHeaderSize + packet->header.dataLenght);
  }
  return packet;
}

bool QivBroadcastPacket::isMatchedVersion() const {
  return header.magic == kQivPacketMagic && header.version == kQivPacketVersion;
}

uint32_t QivBroadcastPacket::RotationOfOrientation(int32_t orientation) {
  switch (orientation) {
    case 3:
      return 180;
    case 6:
      return 270;
    case 8:
      return 90;
  }
  // Any other orientation value counts as unrotated.
  return 0;
}

std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::packetWithSampleBuffer(
    const platform::SampleBuffer& sample) {
  platform::PixelBuffer* image = sample.GetImageBuffer();
  auto packet = std::make_unique<QivBroadcastPacket>();
  qiv_broadcast_packet_t& h = packet->header;
  h = QivEmptyPacketHeader();
  uint32_t width = 0, height = 0;
  bool has_pixels = false;
  const platform::PixelFormat format =
      image ? image->Format() : platform::PixelFormat::kI420;  // no image: unsupported
  if (image && (format == platform::PixelFormat::kNV12VideoRange ||
                format == platform::PixelFormat::kNV12FullRange)) {
    // If the lock fails, dataLenght stays zero and the check after the branches rejects the
    // packet.
    if (image->Lock(platform::kPixelBufferLockReadOnly) == platform::kPixelBufferOk) {
      width = static_cast<uint32_t>(image->Width());
      height = static_cast<uint32_t>(image->Height());
      // A full-size luma plane plus half as many chroma bytes: 4x2 pixels need 8 + 4 = 12. The
      // cast comes first so the product is computed in size_t. The loops can't overrun this size,
      // because height / 2 rounds down.
      const size_t length = static_cast<size_t>(width) * height * 3 / 2;
      packet->data.resize(length);
      // Rows without their padding: the luma plane, then the interleaved chroma rows.
      uint8_t* out = packet->data.data();
      const uint8_t* luma = image->BaseAddress(0);
      const uint8_t* chroma = image->BaseAddress(1);
      // A missing plane skips both copy loops but not the unlock below, which must pair with the
      // lock; the packet is refused afterwards.
      has_pixels = luma && chroma;
      for (uint32_t row = 0; has_pixels && row < height; ++row, out += width)
        memcpy(out, luma + row * image->BytesPerRow(0), width);
      for (uint32_t row = 0; has_pixels && row < height / 2; ++row, out += width)
        memcpy(out, chroma + row * image->BytesPerRow(1), width);
      image->Unlock(platform::kPixelBufferLockReadOnly);
      h.format = kQivFormatNV12;
      // The copy dropped the row padding, so the stride is the width and not the source's bytes
      // per row.
      h.strideY = width;
      h.strideU = width;
      h.strideV = width / 2;
      h.dataLenght = static_cast<uint32_t>(length);
    }
  } else if (image && format == platform::PixelFormat::kBGRA) {
    if (image->Lock(platform::kPixelBufferLockReadOnly) == platform::kPixelBufferOk) {
      width = static_cast<uint32_t>(image->Width());
      height = static_cast<uint32_t>(image->Height());
      const size_t row_bytes = image->BytesPerRow(0);
      const uint8_t* pixels = image->BaseAddress(0);
      has_pixels = pixels != nullptr;
      // Unlike the NV12 branch, this copy keeps the row padding. A 100-pixel row stored in 448
      // bytes is sent as 448, and strideY tells the receiver where the next row begins.
      if (has_pixels) packet->data.assign(pixels, pixels + row_bytes * height);
      image->Unlock(platform::kPixelBufferLockReadOnly);
      h.format = kQivFormatBGRA;
      h.strideY = static_cast<uint32_t>(row_bytes);
      h.dataLenght = static_cast<uint32_t>(row_bytes * height);
    }
  } else {
    if (QivLogThisOne(&g_unsupported_lines))
      RTC_LOG(kLogError) << "(Error)unsupported pixelBuffer format";
    return nullptr;
  }
  // Common exit for a failed lock, an empty image and a null plane, so neither branch has to
  // return by itself.
  if (h.dataLenght == 0 || width == 0xFFFFFFFFu || height == 0xFFFFFFFFu || !has_pixels) {
    if (QivLogThisOne(&g_params_lines)) RTC_LOG(kLogError) << "(Error)wrong output params";
    return nullptr;
  }
  h.dataType = kQivDataTypeVideo;
  h.width = width;
  h.height = height;
  h.rotation = RotationOfOrientation(sample.ScreenOrientation());
  return packet;
}

// The index counts samples, not bytes. memcpy is used because raw need not be aligned for the
// sample type.
int16_t QivBroadcastPacket::getSampleWithRawData(const uint8_t* raw, size_t index, bool isFloat,
                                                 bool isBigEndian) {
  if (isFloat) {
    float value;
    memcpy(&value, raw + index * sizeof(float), sizeof(float));
    // Scales by 32767 and truncates toward zero: 0.5 gives 16383, 1.5 is clamped to 32767 and -1.0
    // gives -32767. Clamping has to precede the cast, since converting an out-of-range float to an
    // integer is undefined.
    const float v = value * 32767.0f;
    if (v >= 32767.0f) return 32767;
    if (v < -32767.0f) return -32767;
    return static_cast<int16_t>(v);
  }
  uint16_t bits;
  memcpy(&bits, raw + index * sizeof(uint16_t), sizeof(uint16_t));
  // Swaps the two bytes for a little-endian host: 0x1234 becomes 0x3412.
  if (isBigEndian) bits = static_cast<uint16_t>((bits >> 8) | (bits << 8));
  return static_cast<int16_t>(bits);
}

std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::audioPacketWithSampleBuffer(
    const platform::SampleBuffer& sample, uint16_t type) {
  std::shared_ptr<platform::BlockBuffer> block;
  const platform::AudioStreamBasicDescription* description =
      sample.GetAudioStreamBasicDescription();
  if (sample.GetAudioBufferListWithRetainedBlockBuffer(&block) != platform::kSampleOk || !block ||
      !description) {
    if (QivLogThisOne(&g_audio_lines)) RTC_LOG(kLogError) << "(Error)get audio block buffer failed";
    return nullptr;
  }
  // The conversion indexes from a single pointer, so scattered data is first made contiguous. A
  // failure leaves flat null, which the next check catches. Keep flat in scope while raw is in
  // use.
  std::shared_ptr<platform::BlockBuffer> flat = block;
  if (!block->IsRangeContiguous() && block->CreateContiguous(&flat) != platform::kSampleOk)
    flat = nullptr;
  const uint8_t* raw = nullptr;
  const size_t length = flat ? flat->GetDataLength() : 0;
  if (!flat || flat->GetDataPointer(&raw) != platform::kSampleOk || !raw || length == 0) {
    if (QivLogThisOne(&g_audio_lines)) RTC_LOG(kLogError) << "(Error)get audio data ptr failed";
    return nullptr;
  }
  const uint32_t flags = description->mFormatFlags;
  const uint32_t channels = description->mChannelsPerFrame;
  const uint32_t bytes_per_sample = description->mBitsPerChannel / 8;
  const bool is_float = (flags & kFormatFlagIsFloat) != 0;
  // Only 16-bit integers and 32-bit floats are read; another width would read past the data.
  if (bytes_per_sample != (is_float ? 4u : 2u)) {
    if (QivLogThisOne(&g_audio_lines)) RTC_LOG(kLogError) << "(Error)get audio data ptr failed";
    return nullptr;
  }
  const bool big_endian = (flags & kFormatFlagIsBigEndian) != 0;
  // Counts samples over all channels: 4096 bytes of stereo float give n = 1024, which is 512 per
  // channel and 2048 output bytes.
  const size_t n = length / bytes_per_sample;
  auto packet = std::make_unique<QivBroadcastPacket>();
  packet->data.resize(n * 2);
  int16_t* out = reinterpret_cast<int16_t*>(packet->data.data());
  // Here the first half of the data is one channel and the second half the other. With n = 4, A0
  // A1 B0 B1 becomes A0 B0 A1 B1. Other layouts keep their order.
  if (channels == 2 && (flags & kFormatFlagIsNonInterleaved)) {
    for (size_t i = 0; i < n / 2; ++i) {
      out[2 * i] = getSampleWithRawData(raw, i, is_float, big_endian);
      out[2 * i + 1] = getSampleWithRawData(raw, i + n / 2, is_float, big_endian);
    }
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = getSampleWithRawData(raw, i, is_float, big_endian);
  }
  qiv_broadcast_packet_t& h = packet->header;
  h = QivEmptyPacketHeader();
  h.dataType = type;
  h.dataLenght = static_cast<uint32_t>(n * 2);
  h.channels = static_cast<uint16_t>(channels);
  h.sampleRate = static_cast<uint16_t>(static_cast<int64_t>(description->mSampleRate));
  // The total over all channels, so stereo carries twice the count per channel.
  h.sampleSize = static_cast<uint16_t>(n);
  // Stamped at conversion time, not taken from the sample. The two video builders leave pts unset.
  h.pts = WallClockMs();
  return packet;
}

std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::packetWithSampleBuffer(
    const platform::SampleBuffer& sample, uint16_t type) {
  // Every type other than video takes the audio path, which writes the type into the header
  // unchanged.
  return type == kQivDataTypeVideo ? packetWithSampleBuffer(sample)
                                   : audioPacketWithSampleBuffer(sample, type);
}

// Use the output only when this returns true: a failure midway can leave parameter sets in it
// without any frame data.
bool QivH264SampleToAnnexB(const platform::SampleBuffer& sample, bool is_keyframe,
                           std::vector<uint8_t>* annexb) {
  const auto& format = sample.GetFormatDescription();
  size_t count = 0;
  int prefix = 0;
  // Asks only for the number of parameter sets and the length-prefix size; the sets themselves are
  // fetched below.
  if (!format || format->GetParameterSetAtIndex(false, 0, nullptr, nullptr, &count, &prefix) !=
                     platform::kSampleOk) {
    return false;
  }
  annexb->clear();
  // Parameter sets go in front of a keyframe so that a decoder can start from this packet alone.
  if (is_keyframe) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* set = nullptr;
      size_t size = 0;
      if (format->GetParameterSetAtIndex(false, i, &set, &size, nullptr, nullptr) !=
          platform::kSampleOk)
        return false;
      annexb->insert(annexb->end(), kStartCode, kStartCode + 4);
      annexb->insert(annexb->end(), set, set + size);
    }
  }
  std::shared_ptr<platform::BlockBuffer> block = sample.GetDataBuffer();
  if (!block) return false;
  if (!block->IsRangeContiguous() && block->CreateContiguous(&block) != platform::kSampleOk)
    return false;
  const uint8_t* data = nullptr;
  if (block->GetDataPointer(&data) != platform::kSampleOk) return false;
  const size_t length = block->GetDataLength();
  size_t offset = 0;
  // Lengths are 4-byte big-endian; one that runs past the data ends the walk.
  while (data && offset + 4 <= length) {
    // Widening to size_t before the shift keeps a top byte of 0x80 or more from overflowing int.
    // With a 4-byte prefix, 00 00 00 02 41 9A gives n = 2 and start = 4, is written as 00 00 00 01
    // 41 9A, and moves offset to 6.
    const size_t n = (size_t{data[offset]} << 24) | (size_t{data[offset + 1]} << 16) |
                     (size_t{data[offset + 2]} << 8) | data[offset + 3];
    const size_t start = offset + static_cast<size_t>(prefix > 0 ? prefix : 4);
    // Testing n against length first keeps length - n from wrapping: 10 - 12 would be a huge
    // unsigned value. Units already converted are kept, and the function still returns true.
    if (n > length || start > length - n) break;
    annexb->insert(annexb->end(), kStartCode, kStartCode + 4);
    annexb->insert(annexb->end(), data + start, data + start + n);
    offset += n + 4;
  }
  return true;
}

bool QivAnnexBHasIdr(const std::vector<uint8_t>& annexb) {
  // Each start code ends in 00 00 01; the NAL unit's header byte follows it.
  for (size_t i = 2; i + 1 < annexb.size(); ++i) {
    // The low five bits of the header byte are the NAL unit type, and 5 is an IDR slice: 0x65
    // matches, 0x41 does not. The loop bounds keep i - 2 and i + 1 inside the buffer, so short or
    // empty input returns false.
    if (annexb[i] == 1 && annexb[i - 1] == 0 && annexb[i - 2] == 0 &&
        (annexb[i + 1] & 0x1f) == 5) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<QivBroadcastPacket> QivBroadcastPacket::h264PacketWithSampleBuffer(
    const platform::SampleBuffer& sample) {
  // A sample counts as a keyframe unless its attachments mark it as not sync, so one without
  // attachments also gets the parameter sets.
  const bool keyframe = !(sample.HasAttachments() && sample.AttachmentNotSync());
  auto packet = std::make_unique<QivBroadcastPacket>();
  if (!QivH264SampleToAnnexB(sample, keyframe, &packet->data)) {
    if (QivLogThisOne(&g_h264_lines))
      RTC_LOG(kLogError) << "(Error)H264CMSampleBufferToAnnexBBuffer failed";
    return nullptr;
  }
  qiv_broadcast_packet_t& h = packet->header;
  h = QivEmptyPacketHeader();
  h.dataType = kQivDataTypeVideo;
  h.format = kQivFormatH264;
  // Measured after conversion, because start codes and parameter sets change the size. Width,
  // height and rotation are not filled in here.
  h.dataLenght = static_cast<uint32_t>(packet->data.size());
  h.videoEncoding = 1;
  return packet;
}
