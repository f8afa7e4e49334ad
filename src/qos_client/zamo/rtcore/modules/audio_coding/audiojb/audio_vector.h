// One channel of 16-bit samples in a ring buffer. One cell always stays free, so a vector
// of capacity c holds at most c - 1 samples. Growth is exact (the size asked for plus the
// spare cell); popping and Clear never shrink the storage. Single-threaded; owned by the
// component that created it.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_VECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtcore_qos {

class AudioVector {
 public:
  AudioVector();
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();
  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  // Linearises the whole content into `copy_to`, from its cell 0.
  virtual void CopyTo(AudioVector* copy_to) const;
  // Copies min(length, size - position) samples from `position`; a position past the size
  // copies nothing.
  virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;
  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  // Appends `length` samples of `append_this` from its sample `position` (cut to what it holds).
  virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
  virtual void PushBack(const int16_t* append_this, size_t length);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  virtual void AppendZeros(size_t length);
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Q14 linear cross-fade of the last fade_length samples into the start of `append_this`,
  // then appends the rest of it.
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;

  // Makes room for n samples (capacity n + 1) unless the capacity is already above n.
  void Reserve(size_t n);
  size_t Capacity() const { return capacity_; }

  const int16_t& operator[](size_t index) const;
  int16_t& operator[](size_t index);

 private:
  size_t Cell(size_t index) const;
  // Writes `length` samples (zeros when `samples` is null) from cell `start`, wrapping.
  void WriteCells(size_t start, const int16_t* samples, size_t length);
  void InsertByMoving(const int16_t* insert_this, size_t length, size_t position);

  std::unique_ptr<int16_t[]> array_;
  size_t capacity_;
  size_t begin_index_ = 0;
  size_t end_index_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_AUDIO_VECTOR_H_
