// Memory for one pending read of the screen-share channel, which may grow to tens of MiB as the
// bytes arrive. Its pages are mapped on their own: growing moves them (mremap) instead of
// copying them beside the old block, and Take hands the bytes over a piece at a time, giving each
// piece's pages back once copied. So the bytes are never held twice, and the peak stays near
// what has arrived.
#ifndef SCREENSHARE_QIV_READ_BUFFER_H_
#define SCREENSHARE_QIV_READ_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class QivReadBuffer {
 public:
  QivReadBuffer() = default;
  ~QivReadBuffer();
  QivReadBuffer(const QivReadBuffer&) = delete;
  QivReadBuffer& operator=(const QivReadBuffer&) = delete;

  // Room for at least `size` bytes (whole pages), keeping the bytes held; false when the system
  // has no memory for it, the buffer then unchanged.
  bool Reserve(size_t size);
  uint8_t* data() { return data_; }
  size_t capacity() const { return capacity_; }
  // The first `size` bytes (at most the capacity); the buffer is empty afterwards.
  std::vector<uint8_t> Take(size_t size);
  void Clear();

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

#endif  // SCREENSHARE_QIV_READ_BUFFER_H_
