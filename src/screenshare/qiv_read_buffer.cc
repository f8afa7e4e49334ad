/*
 * Keeps one private anonymous mapping, with data_ null exactly when capacity_ is zero: Reserve
 * maps or grows it, callers write through data(), and Take copies the bytes out and unmaps it
 * through Clear.
 */
#include "screenshare/qiv_read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Bytes handed over between two givebacks of pages.
constexpr size_t kTakePiece = size_t{1} << 20;

// Rounds up: with 4096-byte pages, 4097 gives 8192 and 4096 stays 4096.
size_t WholePages(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

QivReadBuffer::~QivReadBuffer() { Clear(); }

bool QivReadBuffer::Reserve(size_t size) {
  if (size <= capacity_) return true;
  const size_t capacity = WholePages(size);
  void* block = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (block == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
  return true;
}

std::vector<uint8_t> QivReadBuffer::Take(size_t size) {
  size = std::min(size, capacity_);
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  for (size_t at = 0; at < size; at += kTakePiece) {
    const size_t piece = std::min(kTakePiece, size - at);
    bytes.insert(bytes.end(), data_ + at, data_ + at + piece);
    // Must follow the copy, since the pages lose their contents. Earlier pieces are full 1 MiB
    // steps, which keeps this start page-aligned.
    madvise(data_ + at, piece, MADV_DONTNEED);
  }
  Clear();
  return bytes;
}

void QivReadBuffer::Clear() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}
