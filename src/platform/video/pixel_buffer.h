// Stand-in for the platform's pixel buffer: a reference-counted picture in one of the
// layouts the camera, the render graph and the encoders exchange (NV12 in video or full
// range, three-plane I420, BGRA). Rows may be padded, so a plane's bytes per row can exceed
// its width. Plane addresses are handed out only while the buffer is locked.
//
// The count and the lock state are atomic, so a buffer may be retained, released, locked
// and unlocked on any thread; writers coordinate among themselves as with the real thing.
// Tests can make locks fail, per buffer or for every buffer.
#ifndef PLATFORM_VIDEO_PIXEL_BUFFER_H_
#define PLATFORM_VIDEO_PIXEL_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum class PixelFormat : int32_t {
  kNV12VideoRange = 0,  // bi-planar 4:2:0, luma 16-235
  kNV12FullRange = 1,   // bi-planar 4:2:0, luma 0-255
  kI420 = 2,            // three planes 4:2:0
  kBGRA = 3,            // one plane, 4 bytes per pixel
};

// Lock flags.
constexpr uint32_t kPixelBufferLockReadWrite = 0;
constexpr uint32_t kPixelBufferLockReadOnly = 1;

// Results of the pixel-buffer layer (the platform's values).
constexpr int kPixelBufferOk = 0;
constexpr int kPixelBufferError = -6660;
constexpr int kPixelBufferInvalidArgument = -6661;
constexpr int kPixelBufferAllocationFailed = -6662;
constexpr int kPixelBufferWouldExceedAllocationThreshold = -6689;  // a pool is out of buffers
// What Lock and Unlock answer.
constexpr int kPixelBufferLockFailed = kPixelBufferError;           // refused (test control)
constexpr int kPixelBufferNotLocked = kPixelBufferInvalidArgument;  // no matching lock

class PixelBuffer {
 public:
  // A new buffer with one reference held by the caller, or null for a width or height below
  // 1, a size above 16384 or an alignment below 1. Chroma planes of odd sizes round up.
  // Each row is padded to a multiple of `row_alignment` bytes (1 = no padding). The bytes
  // are not initialised.
  static PixelBuffer* Create(PixelFormat format, int width, int height, int row_alignment = 16);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  // Retain returns the buffer itself; the last Release frees it.
  PixelBuffer* Retain();
  void Release();
  int RetainCount() const { return ref_count_.load(std::memory_order_acquire); }

  PixelFormat Format() const { return format_; }
  bool IsFullRange() const { return format_ != PixelFormat::kNV12VideoRange; }
  bool IsPlanar() const { return format_ != PixelFormat::kBGRA; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int PlaneCount() const { return plane_count_; }
  // Per plane (index below PlaneCount); 0 for other indices.
  int PlaneWidth(int plane) const;  // in samples (an NV12 chroma sample is a U/V pair)
  int PlaneHeight(int plane) const;
  int BytesPerSample(int plane) const;  // 4 for BGRA, 2 for NV12 chroma, 1 otherwise
  size_t BytesPerRow(int plane) const;
  size_t DataSize() const { return data_size_; }

  // Lock before touching the bytes; nested locks are counted.
  int Lock(uint32_t flags);
  int Unlock(uint32_t flags);
  bool IsLocked() const { return lock_count_.load(std::memory_order_acquire) > 0; }
  // Names the buffer's present bytes: a value no other buffer or content had, taken anew
  // when the last read-write lock is undone, and 0 while one is held (the bytes may be
  // changing). A texture made from the buffer may skip its upload when the seed it saw is
  // still the buffer's.
  uint64_t Seed() const;
  // Plane start, or null while the buffer is not locked or for a plane it does not have.
  uint8_t* BaseAddress(int plane) const;

  // Test controls: refuse every later Lock of this buffer, or of all buffers.
  void SetLockFailure(bool fail) { fail_locks_.store(fail, std::memory_order_release); }
  static void SetLockFailureForAll(bool fail);

 private:
  struct Plane {
    int width = 0;
    int height = 0;
    int bytes_per_sample = 0;
    size_t bytes_per_row = 0;
    size_t offset = 0;
  };
  static constexpr int kMaxPlanes = 3;

  PixelBuffer(PixelFormat format, int width, int height, int row_alignment);
  ~PixelBuffer();

  const PixelFormat format_;
  const int width_;
  const int height_;
  int plane_count_ = 0;
  Plane planes_[kMaxPlanes];
  size_t data_size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  std::atomic<int> ref_count_{1};
  std::atomic<int> lock_count_{0};
  std::atomic<int> write_lock_count_{0};
  std::atomic<uint64_t> seed_{0};
  std::atomic<bool> fail_locks_{false};
};

// Holds one reference and releases it when it goes. Its release() passes the reference on to
// code that takes a plain pointer (a video frame).
struct PixelBufferReleaser {
  void operator()(PixelBuffer* buffer) const { buffer->Release(); }
};
using PixelBufferPtr = std::unique_ptr<PixelBuffer, PixelBufferReleaser>;

}  // namespace platform

#endif  // PLATFORM_VIDEO_PIXEL_BUFFER_H_
