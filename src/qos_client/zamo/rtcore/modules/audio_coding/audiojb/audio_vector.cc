/*
 * Holds the samples in a circular array between a begin and an end index, both kept below the
 * capacity, so that equal indices mean empty. Whatever adds samples calls Reserve first; growth
 * replaces the array and moves the content to cell 0, so cell positions are worked out only
 * afterwards. Copies in and out take at most two runs, one up to the end of the array and one from
 * cell 0. Inserting in the middle is built from popping one side and pushing it back.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_vector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/rtcore/rtc_base/checks.h"

namespace rtcore_qos {

namespace {
constexpr size_t kDefaultCapacity = 11;
}  // namespace

AudioVector::AudioVector()
    : array_(new int16_t[kDefaultCapacity]()), capacity_(kDefaultCapacity), end_index_(0) {}

// The vector starts out holding initial_size zeros. Even for size 0 there is one cell, so the
// modulo by the capacity stays defined.
AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]()),
      capacity_(initial_size + 1),
      end_index_(initial_size) {}

AudioVector::~AudioVector() = default;

// One subtraction is enough because begin is below the capacity and an index up to Size() is too.
// With capacity 11 and begin 6, index 7 gives 13 - 11 = cell 2.
size_t AudioVector::Cell(size_t index) const {
  size_t cell = begin_index_ + index;
  if (cell >= capacity_) cell -= capacity_;
  return cell;
}

void AudioVector::WriteCells(size_t start, const int16_t* samples, size_t length) {
  // With capacity 11 and start 6, eight samples split into five for cells 6 to 10 and three for
  // cells 0 to 2. Room must have been reserved before, as nothing here stops a write from running
  // over live samples.
  const size_t first = std::min(length, capacity_ - start);
  if (samples) {
    std::memcpy(&array_[start], samples, first * sizeof(int16_t));
    std::memcpy(&array_[0], samples + first, (length - first) * sizeof(int16_t));
  } else {
    std::memset(&array_[start], 0, first * sizeof(int16_t));
    std::memset(&array_[0], 0, (length - first) * sizeof(int16_t));
  }
}

void AudioVector::Clear() {
  begin_index_ = 0;
  end_index_ = 0;
}

void AudioVector::CopyTo(AudioVector* copy_to) const {
  RTC_DCHECK(copy_to && copy_to != this);
  if (!copy_to || copy_to == this) return;
  const size_t size = Size();
  // Must come before the array pointer is taken, since growth replaces the destination's array.
  copy_to->Reserve(size);
  CopyTo(size, 0, copy_to->array_.get());
  copy_to->begin_index_ = 0;
  copy_to->end_index_ = size;
}

void AudioVector::CopyTo(size_t length, size_t position, int16_t* copy_to) const {
  RTC_DCHECK_LE(position, Size());
  if (length == 0 || position >= Size()) return;
  // The check above guarantees position < Size(), so this subtraction cannot wrap.
  length = std::min(length, Size() - position);
  const size_t start = Cell(position);
  const size_t first = std::min(length, capacity_ - start);
  std::memcpy(copy_to, &array_[start], first * sizeof(int16_t));
  std::memcpy(copy_to + first, &array_[0], (length - first) * sizeof(int16_t));
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
  const size_t length = prepend_this.Size();
  if (length == 0) return;
  // The flat copy also lets a vector be pushed in front of itself, since Reserve may release the
  // array being read.
  std::vector<int16_t> linear(length);
  prepend_this.CopyTo(length, 0, linear.data());
  PushFront(linear.data(), length);
}

void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  // Adding the capacity before subtracting keeps the unsigned value from going below zero. From
  // begin 0 with capacity 11, two samples move begin to 9.
  begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
  WriteCells(begin_index_, prepend_this, length);
}

void AudioVector::PushBack(const AudioVector& append_this) {
  PushBack(append_this, append_this.Size(), 0);
}

void AudioVector::PushBack(const AudioVector& append_this, size_t length, size_t position) {
  if (position >= append_this.Size()) return;
  length = std::min(length, append_this.Size() - position);
  if (length == 0) return;
  // Copy out first: `append_this` may be this vector, whose storage Reserve can replace.
  std::vector<int16_t> linear(length);
  append_this.CopyTo(length, position, linear.data());
  PushBack(linear.data(), length);
}

void AudioVector::PushBack(const int16_t* append_this, size_t length) {
  if (length == 0) return;
  // The raw pointer must not point into this vector's own storage, which growth would release
  // before the samples are read.
  Reserve(Size() + length);
  WriteCells(end_index_, append_this, length);
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PopFront(size_t length) {
  // Capped at Size(), begin can move no further than onto end, which leaves the vector empty.
  length = std::min(length, Size());
  begin_index_ = Cell(length);
}

void AudioVector::PopBack(size_t length) {
  length = std::min(length, Size());
  end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::AppendZeros(size_t length) { InsertZerosAt(length, Size()); }

void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
  InsertByMoving(insert_this, length, position);
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  InsertByMoving(nullptr, length, position);
}

// Moves the shorter side out, adds the new samples (zeros for a null array) where it was and
// puts the moved side back.
void AudioVector::InsertByMoving(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  const size_t size = Size();
  position = std::min(position, size);
  // With six samples, position 5 moves a tail of one and position 1 a head of one; a tie such as
  // position 3 moves the head.
  if (size - position < position) {
    const size_t moved = size - position;
    std::vector<int16_t> tail(moved);
    CopyTo(moved, position, tail.data());
    PopBack(moved);
    // Size() no longer counts the tail here, so it is added back; the later PushBack then finds
    // its room already there.
    Reserve(Size() + length + moved);
    WriteCells(end_index_, insert_this, length);
    end_index_ = (end_index_ + length) % capacity_;
    PushBack(tail.data(), moved);
  } else {
    std::vector<int16_t> head(position);
    CopyTo(position, 0, head.data());
    PopFront(position);
    Reserve(Size() + length + position);
    begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
    // The new samples go in first, directly before the remaining content, so that the head pushed
    // afterwards ends up in front of them.
    WriteCells(begin_index_, insert_this, length);
    PushFront(head.data(), position);
  }
}

void AudioVector::OverwriteAt(const AudioVector& insert_this, size_t length, size_t position) {
  length = std::min(length, insert_this.Size());
  if (length == 0) return;
  std::vector<int16_t> linear(length);
  insert_this.CopyTo(length, 0, linear.data());
  OverwriteAt(linear.data(), length, position);
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(position, Size());
  // Overwriting inside the content keeps the size, running past its end extends it: four samples
  // overwritten with three at position 2 become five.
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  // Cell has to be evaluated after Reserve, because growth resets begin to 0.
  WriteCells(Cell(position), insert_this, length);
  end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
  fade_length = std::min({fade_length, Size(), append_this.Size()});
  // Dividing by fade_length + 1 keeps both weights above zero at either end of short fades, so the
  // first and last mixed samples still contain both signals.
  const int32_t step = 16384 / static_cast<int32_t>(fade_length + 1);
  const size_t offset = Size() - fade_length;
  for (size_t i = 0; i < fade_length; ++i) {
    const int32_t beta = static_cast<int32_t>(i + 1) * step;
    const int32_t alpha = 16384 - beta;
    int16_t& own = (*this)[offset + i];
    // The weights add up to 16384, so the result lies between the two inputs and fits 16 bits. Own
    // 1000 and other 3000 at beta 4096 give (12288 * 1000 + 4096 * 3000 + 8192) >> 14 = 1500.
    own = static_cast<int16_t>((alpha * own + beta * append_this[i] + 8192) >> 14);
  }
  PushBack(append_this, append_this.Size() - fade_length, fade_length);
}

// The added capacity covers an end that has wrapped below begin: begin 6, end 3 and capacity 11
// give 8.
size_t AudioVector::Size() const { return (capacity_ + end_index_ - begin_index_) % capacity_; }

bool AudioVector::Empty() const { return begin_index_ == end_index_; }

void AudioVector::Reserve(size_t n) {
  if (capacity_ > n) return;
  const size_t size = Size();
  std::unique_ptr<int16_t[]> grown(new int16_t[n + 1]());
  // Reads through the old array, indices and capacity, so it has to run before any of them is
  // changed.
  CopyTo(size, 0, grown.get());
  array_ = std::move(grown);
  begin_index_ = 0;
  end_index_ = size;
  capacity_ = n + 1;
}

const int16_t& AudioVector::operator[](size_t index) const { return array_[Cell(index)]; }

// The reference is good only until growth replaces the array.
int16_t& AudioVector::operator[](size_t index) { return array_[Cell(index)]; }

}  // namespace rtcore_qos
