/*
 * Allocates pictures as one block holding their planes back to back, and tracks references, locks
 * and content seeds with atomics. Create validates the arguments, and the constructor lays out the
 * planes. Users then lock the buffer, take plane addresses and unlock with the same flags. Undoing
 * the last read-write lock gives the content a new seed, drawn from a counter shared by all
 * buffers.
 */
#include "platform/video/pixel_buffer.h"

namespace platform {
namespace {

constexpr int kMaxDimension = 16384;
std::atomic<bool> g_fail_all_locks{false};
std::atomic<uint64_t> g_last_seed{0};

// Starts at 1, which leaves 0 free to mean "being written". Relaxed order is enough because the
// counter only has to give distinct numbers.
uint64_t NewSeed() { return g_last_seed.fetch_add(1, std::memory_order_relaxed) + 1; }

size_t AlignUp(size_t value, size_t alignment) {
  // Rounds up by division, so the alignment need not be a power of two: 100 with alignment 16
  // gives 112.
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

PixelBuffer* PixelBuffer::Create(PixelFormat format, int width, int height, int row_alignment) {
  if (width < 1 || height < 1 || width > kMaxDimension || height > kMaxDimension ||
      row_alignment < 1) {
    return nullptr;
  }
  switch (format) {
    case PixelFormat::kNV12VideoRange:
    case PixelFormat::kNV12FullRange:
    case PixelFormat::kI420:
    case PixelFormat::kBGRA:
      break;
    // An enum can carry a value outside its list through a cast; such a format would otherwise get
    // no planes.
    default:
      return nullptr;
  }
  // Owned through its reference count: the caller holds the first reference.
  return new PixelBuffer(format, width, height, row_alignment);
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, int row_alignment)
    : format_(format), width_(width), height_(height) {
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  const size_t align = static_cast<size_t>(row_alignment);
  // Appends a plane at the current end of the data. For a 6x4 NV12 picture with alignment 16, luma
  // takes 16 * 4 = 64 bytes and chroma, 3 pairs wide and 2 rows high, takes 16 * 2 = 32 from
  // offset 64, 96 in total.
  auto add_plane = [&](int w, int h, int bytes_per_sample) {
    Plane& plane = planes_[plane_count_++];
    plane.width = w;
    plane.height = h;
    plane.bytes_per_sample = bytes_per_sample;
    plane.bytes_per_row = AlignUp(static_cast<size_t>(w) * bytes_per_sample, align);
    plane.offset = data_size_;
    data_size_ += plane.bytes_per_row * static_cast<size_t>(h);
  };
  switch (format) {
    case PixelFormat::kNV12VideoRange:
    case PixelFormat::kNV12FullRange:
      add_plane(width, height, 1);
      add_plane(chroma_width, chroma_height, 2);
      break;
    case PixelFormat::kI420:
      add_plane(width, height, 1);
      add_plane(chroma_width, chroma_height, 1);
      add_plane(chroma_width, chroma_height, 1);
      break;
    case PixelFormat::kBGRA:
      add_plane(width, height, 4);
      break;
  }
  data_.reset(new uint8_t[data_size_]);
  seed_.store(NewSeed(), std::memory_order_release);
}

PixelBuffer::~PixelBuffer() = default;

PixelBuffer* PixelBuffer::Retain() {
  // Relaxed is enough: the caller already holds a reference, so the buffer cannot go away during
  // the call.
  ref_count_.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void PixelBuffer::Release() {
  // Acquire-release order makes the other owners' earlier writes visible to the thread that
  // deletes.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int PixelBuffer::PlaneWidth(int plane) const {
  return plane >= 0 && plane < plane_count_ ? planes_[plane].width : 0;
}

int PixelBuffer::PlaneHeight(int plane) const {
  return plane >= 0 && plane < plane_count_ ? planes_[plane].height : 0;
}

int PixelBuffer::BytesPerSample(int plane) const {
  return plane >= 0 && plane < plane_count_ ? planes_[plane].bytes_per_sample : 0;
}

size_t PixelBuffer::BytesPerRow(int plane) const {
  return plane >= 0 && plane < plane_count_ ? planes_[plane].bytes_per_row : 0;
}

int PixelBuffer::Lock(uint32_t flags) {
  if (fail_locks_.load(std::memory_order_acquire) ||
      g_fail_all_locks.load(std::memory_order_acquire)) {
    return kPixelBufferLockFailed;
  }
  if (!(flags & kPixelBufferLockReadOnly)) {
    // Counted before Lock returns, so Seed already answers 0 when the caller starts to write.
    write_lock_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  lock_count_.fetch_add(1, std::memory_order_acq_rel);
  return kPixelBufferOk;
}

int PixelBuffer::Unlock(uint32_t flags) {
  int count = lock_count_.load(std::memory_order_acquire);
  // A compare-exchange loop instead of a plain subtraction keeps surplus unlocks from taking the
  // count below zero.
  do {
    if (count == 0) return kPixelBufferNotLocked;
  } while (!lock_count_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  // The flags must match those of the lock: undoing a read-write lock as read-only leaves the
  // writer counted, and Seed stays at 0.
  if (!(flags & kPixelBufferLockReadOnly)) {
    // An unlock that matches no read-write lock leaves the count alone. The new seed is in
    // place before the last writer's lock is gone, so no reader pairs the old seed with the
    // new bytes.
    int writers = write_lock_count_.load(std::memory_order_acquire);
    while (writers > 0) {
      // If the exchange below fails, the loop may draw another seed; that merely skips a number.
      if (writers == 1) seed_.store(NewSeed(), std::memory_order_release);
      if (write_lock_count_.compare_exchange_weak(writers, writers - 1,
                                                  std::memory_order_acq_rel)) {
        break;
      }
    }
  }
  return kPixelBufferOk;
}

uint64_t PixelBuffer::Seed() const {
  // The writer count is read before the seed, the reverse of the order in which Unlock changes
  // them.
  if (write_lock_count_.load(std::memory_order_acquire) > 0) return 0;
  return seed_.load(std::memory_order_acquire);
}

uint8_t* PixelBuffer::BaseAddress(int plane) const {
  if (!IsLocked() || plane < 0 || plane >= plane_count_) return nullptr;
  return data_.get() + planes_[plane].offset;
}

void PixelBuffer::SetLockFailureForAll(bool fail) {
  g_fail_all_locks.store(fail, std::memory_order_release);
}

}  // namespace platform
