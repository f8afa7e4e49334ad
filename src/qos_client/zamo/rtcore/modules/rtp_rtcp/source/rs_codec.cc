/*
 * Implements Reed-Solomon erasure coding with logarithm tables for the field arithmetic.
 * InitGf16Tables must run before an RsCodec is built, because its constructor already multiplies.
 * Encode sums the data buffers, weighted by a matrix row, into each parity buffer and puts a
 * symbol coding the lengths in front. Decode rebuilds the same rows for the buffers that arrived,
 * has Invert solve them, and recovers first the missing lengths and then the bytes. Odd buffers
 * carry a temporary zero byte from RsPadList while symbols are processed.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace rtcore_qos {
namespace {

constexpr uint32_t kFieldSize = 65536;
constexpr uint32_t kOrder = 65535;
constexpr uint32_t kPolynomial = 0x1100B;

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}
int g_table_users = 0;  // guarded by TableMutex()
// Read without the lock: the tables must not be freed while a codec runs.
uint16_t* g_exp = nullptr;
uint16_t* g_log = nullptr;
uint16_t* g_inverse = nullptr;

}  // namespace

void InitGf16Tables() {
  std::lock_guard<std::mutex> lock(TableMutex());
  // Only the first user builds the tables; later ones just raise the count.
  if (g_table_users++ > 0) return;
  g_exp = new uint16_t[2 * kFieldSize];
  g_log = new uint16_t[kFieldSize];
  g_inverse = new uint16_t[kFieldSize];
  uint32_t value = 1;
  for (uint32_t i = 0; i < kOrder; ++i) {
    g_exp[i] = static_cast<uint16_t>(value);
    // The powers are stored twice so that a sum of two logarithms, at most 65534 + 65534 = 131068,
    // indexes the table without a modulo.
    g_exp[kOrder + i] = static_cast<uint16_t>(value);
    g_log[value] = static_cast<uint16_t>(i);
    value <<= 1;
    // Reduces on overflow of 16 bits: 0x8000 doubles to 0x10000, which becomes 0x100B.
    if (value & 0x10000) value ^= kPolynomial;
  }
  g_exp[2 * kOrder] = g_exp[2 * kOrder + 1] = 0;
  // Zero has no logarithm. This entry is a filler equal to that of 1, so callers must test for
  // zero before using the table.
  g_log[0] = 0;
  g_inverse[0] = 0;
  g_inverse[1] = 1;
  // The inverse of 2^n is 2^(65535 - n): for 2, whose logarithm is 1, it is g_exp[65534].
  for (uint32_t j = 2; j < kFieldSize; ++j) g_inverse[j] = g_exp[kOrder - g_log[j]];
}

void FreeGf16Tables() {
  std::lock_guard<std::mutex> lock(TableMutex());
  // The zero test comes first, so a surplus free does not push the count below zero.
  if (g_table_users == 0 || --g_table_users > 0) return;
  delete[] g_exp;
  delete[] g_log;
  delete[] g_inverse;
  g_exp = g_log = g_inverse = nullptr;
}

uint16_t Gf16Add(uint16_t a, uint16_t b) { return a ^ b; }

uint16_t Gf16Multiply(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  return g_exp[g_log[a] + g_log[b]];
}

// Multiplies by the inverse of b; dividing by zero yields 0 and no error.
uint16_t Gf16Divide(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  return g_exp[g_log[a] + g_log[g_inverse[b]]];
}

// Takes n - 1 multiplications. Zero is tested first, so 0 to the power 0 gives 0 here.
uint16_t Gf16Power(uint16_t x, uint32_t n) {
  if (x == 0) return 0;
  if (n == 0) return 1;
  uint16_t result = x;
  for (uint32_t i = 1; i < n; ++i) result = Gf16Multiply(result, x);
  return result;
}

// The bytes start zeroed and the window spans the full capacity, so call Clear or SetRange before
// appending. At least one byte is allocated even for a capacity of 0.
RsSymbolBuffer::RsSymbolBuffer(int capacity)
    : data_(new uint8_t[std::max(capacity, 1)]()),
      offset_(0),
      length_(capacity),
      capacity_(capacity),
      owns_(true) {}

// The given length also becomes the capacity. A view of length 0 is therefore unbounded, which
// lets empty parity views grow; one of length 5 cannot take a pad byte.
RsSymbolBuffer::RsSymbolBuffer(uint8_t* data, int offset, int length)
    : data_(data), offset_(offset), length_(length), capacity_(length), owns_(false) {}

RsSymbolBuffer::~RsSymbolBuffer() {
  if (owns_) delete[] data_;
}

// The window changes even when -1 is returned.
int RsSymbolBuffer::SetRange(int offset, int length) {
  offset_ = offset;
  length_ = length;
  return capacity_ > 0 && capacity_ < length ? -1 : 0;
}

int RsSymbolBuffer::Zero() {
  if (capacity_ > 0 && capacity_ < length_) return -1;
  memset(data_ + offset_, 0, length_);
  return 0;
}

uint16_t RsSymbolBuffer::ReadSymbol(int pos) const {
  return static_cast<uint16_t>(data_[offset_ + pos] << 8 | data_[offset_ + pos + 1]);
}

// Overwrites in place and leaves the length alone, unlike AppendSymbol.
int RsSymbolBuffer::WriteSymbol(int pos, uint16_t value) {
  if (capacity_ > 0 && capacity_ <= offset_ + pos + 1) return -1;
  data_[offset_ + pos] = static_cast<uint8_t>(value >> 8);
  data_[offset_ + pos + 1] = static_cast<uint8_t>(value);
  return 0;
}

int RsSymbolBuffer::AppendSymbol(uint16_t value) {
  if (capacity_ > 0 && length_ + 2 > capacity_) return -1;
  data_[offset_ + length_] = static_cast<uint8_t>(value >> 8);
  data_[offset_ + length_ + 1] = static_cast<uint8_t>(value);
  length_ += 2;
  return 0;
}

int RsSymbolBuffer::AppendByte(uint8_t value) {
  if (capacity_ > 0 && length_ >= capacity_) return -1;
  data_[offset_ + length_] = value;
  ++length_;
  return 0;
}

void RsSymbolBuffer::Clear() { offset_ = length_ = 0; }

int RsPadList::Add(RsSymbolBuffer* buffer) {
  // Tested before the append, so a buffer refused by a full list is not left padded.
  if (count_ >= kMaxPads) return -1;
  if (buffer->AppendByte(0) != 0) return -1;
  buffers_[count_++] = buffer;
  return 0;
}

void RsPadList::RemoveAll() {
  for (int i = 0; i < count_; ++i) {
    buffers_[i]->SetRange(buffers_[i]->Offset(), buffers_[i]->Length() - 1);
  }
  count_ = 0;
}

RsCodec::RsCodec() {
  for (int i = 0; i < kMaxParityRows; ++i) {
    uint16_t* row = matrix_ + i * kMaxDataBuffers;
    // Row i holds the powers of 2^i: row 0 is all ones, row 1 is 1, 2, 4, 8. Decode computes the
    // same values for its parity rows, so the two must change together.
    const uint16_t base = Gf16Power(2, i);
    row[0] = 1;
    for (int j = 1; j < kMaxDataBuffers; ++j) row[j] = Gf16Multiply(row[j - 1], base);
  }
}

namespace {

// target += source * factor over the symbols [0, length) of the shorter window.
void MultiplyAdd(RsSymbolBuffer* target, const RsSymbolBuffer& source, uint16_t factor,
                 int length) {
  if (factor == 0) return;
  const uint8_t* in = source.Data();
  uint8_t* out = target->Data();
  const uint32_t log_factor = g_log[factor];
  length &= ~1;  // whole symbols only: an odd window never reads past itself
  for (int q = 0; q < length; q += 2) {
    const uint16_t symbol = static_cast<uint16_t>(in[q] << 8 | in[q + 1]);
    // The filler logarithm of 0 would make a zero symbol count as 1.
    if (symbol == 0) continue;
    const uint16_t product = g_exp[g_log[symbol] + log_factor];
    out[q] ^= static_cast<uint8_t>(product >> 8);
    out[q + 1] ^= static_cast<uint8_t>(product);
  }
}

}  // namespace

int RsCodec::Encode(RsSymbolBuffer* const* data, int k, RsSymbolBuffer* const* parity, int n) {
  if (k < 0 || k > kMaxDataBuffers || n < 0 || n > kMaxParityRows) return -1;
  int longest = 0;
  for (int j = 0; j < k; ++j) longest = std::max(longest, data[j]->Length());
  // Rounded up to whole symbols: a longest buffer of 7 bytes gives 8 coded bytes.
  const int coded = longest + longest % 2;
  for (int i = 0; i < n; ++i) {
    const uint16_t* row = matrix_ + i * kMaxDataBuffers;
    uint16_t length_symbol = 0;
    for (int j = 0; j < k; ++j) {
      // Uses the true lengths, so this has to come before the padding below. For lengths 5, 8 and
      // 3, row 0 gives 5 ^ 8 ^ 3 = 14.
      length_symbol ^= Gf16Multiply(row[j], static_cast<uint16_t>(data[j]->Length()));
    }
    if (parity[i]->AppendSymbol(length_symbol) != 0) return -1;
    // Steps past the length symbol and clears the area, since MultiplyAdd adds to what is already
    // there.
    if (parity[i]->SetRange(parity[i]->Offset() + 2, coded) != 0 || parity[i]->Zero() != 0) {
      return -1;
    }
  }
  RsPadList pads;
  int result = 0;
  for (int j = 0; j < k && result == 0; ++j) {
    // A last odd byte needs a partner to form a symbol, so each odd data buffer must have one
    // spare byte of capacity.
    if (data[j]->Length() % 2 != 0) result = pads.Add(data[j]);
  }
  if (result == 0) {
    for (int i = 0; i < n; ++i) {
      const uint16_t* row = matrix_ + i * kMaxDataBuffers;
      for (int j = 0; j < k; ++j) MultiplyAdd(parity[i], *data[j], row[j], data[j]->Length());
    }
  }
  pads.RemoveAll();
  // Widens each window again to take in the length symbol.
  for (int i = 0; i < n; ++i) parity[i]->SetRange(parity[i]->Offset() - 2, coded + 2);
  return result;
}

int RsCodec::Invert(int k) {
  // Column Gauss-Jordan on [A; I]: A becomes the identity and I its inverse.
  const int stride = kMaxDecodeBuffers;
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c) {
      work_[r * stride + c] = decode_[r * stride + c];
      work_[(k + r) * stride + c] = r == c ? 1 : 0;
    }
  }
  for (int s = 0; s < k; ++s) {
    int pivot = -1;
    for (int c = 0; c < k && pivot < 0; ++c) {
      if (work_[s * stride + c] == 0) continue;
      bool clear_above = true;
      // Finished rows have their single 1 in their own pivot column, so a column with zeros in all
      // rows above is one not yet used.
      for (int r = 0; r < s && clear_above; ++r) clear_above = work_[r * stride + c] == 0;
      if (clear_above) pivot = c;
    }
    if (pivot < 0) return -1;
    const uint16_t divisor = work_[s * stride + pivot];
    // Rows above s are zero in this column and need no scaling.
    for (int r = s; r < 2 * k; ++r) {
      work_[r * stride + pivot] = Gf16Divide(work_[r * stride + pivot], divisor);
    }
    for (int c = 0; c < k; ++c) {
      const uint16_t f = work_[s * stride + c];
      if (c == pivot || f == 0) continue;
      for (int r = 0; r < 2 * k; ++r) {
        // Clears the rest of row s. Finished rows stay as they are because the pivot column is
        // zero there.
        work_[r * stride + c] ^= Gf16Multiply(f, work_[r * stride + pivot]);
      }
    }
  }
  // Pivots may lie off the diagonal. With k = 3 and buffer 1 lost, the rows 100, 001, 111 take
  // columns 0, 2 and 1, so columns 1 and 2 are swapped, in the inverse half too.
  for (int i = 0; i < k; ++i) {
    if (work_[i * stride + i] == 1) continue;
    int other = -1;
    for (int c = 0; c < k && other < 0; ++c) {
      if (work_[i * stride + c] == 1) other = c;
    }
    if (other < 0) return -1;
    for (int r = 0; r < 2 * k; ++r) std::swap(work_[r * stride + i], work_[r * stride + other]);
  }
  return 0;
}

int RsCodec::Decode(RsSymbolBuffer* const* buffers, int total, int n,
                    RsSymbolBuffer* const* outputs, int num_outputs) {
  const int k = total - n;
  // Keeps the fixed arrays in bounds. Encode takes up to 100 data buffers, but only groups of up
  // to 50 can be decoded.
  if (k < 0 || n < 0 || k > kMaxDecodeData || total > kMaxDecodeBuffers) return -1;
  const int stride = kMaxDecodeBuffers;
  // Rows of the first k present buffers, in index order.
  int present[kMaxDecodeBuffers];
  int rows = 0;
  for (int b = 0; b < total && rows < k; ++b) {
    if (buffers[b] == nullptr) continue;
    uint16_t* row = decode_ + rows * stride;
    // A data buffer that arrived stands for itself, hence an identity row; a parity buffer gets
    // its encoding row.
    if (b < k) {
      for (int c = 0; c < k; ++c) row[c] = c == b ? 1 : 0;
    } else {
      const uint16_t base = Gf16Power(2, b - k);
      for (int c = 0; c < k; ++c) row[c] = Gf16Power(base, c);
    }
    present[rows++] = b;
  }
  if (rows < k) return -1;
  int missing[kMaxDecodeData];
  int num_missing = 0;
  for (int j = 0; j < k; ++j) {
    if (buffers[j] == nullptr) missing[num_missing++] = j;
  }
  if (num_missing > num_outputs) return -1;
  // Nothing to rebuild, so the parity windows are not moved either.
  if (num_missing == 0) return 0;
  if (Invert(k) != 0) return -1;
  const uint16_t* inverse = work_ + k * stride;

  for (int o = 0; o < num_missing; ++o) {
    const uint16_t* row = inverse + missing[o] * stride;
    uint16_t length = 0;
    for (int l = 0; l < k; ++l) {
      const RsSymbolBuffer* source = buffers[present[l]];
      const uint16_t s =
          present[l] < k ? static_cast<uint16_t>(source->Length()) : source->ReadSymbol(0);
      // The length symbols obey the same equations as the data. For lengths 7, 3, 10 with the
      // second lost, the parity symbol is 14 and 7 ^ 10 ^ 14 = 3.
      length ^= Gf16Multiply(row[l], s);
    }
    if (outputs[o]->SetRange(0, length) != 0 || outputs[o]->Zero() != 0) return -1;
  }
  // Drops the length symbol so that parity and data windows line up at the first coded symbol. The
  // windows stay moved on return.
  for (int b = k; b < total; ++b) {
    if (buffers[b] != nullptr)
      buffers[b]->SetRange(buffers[b]->Offset() + 2, buffers[b]->Length() - 2);
  }
  RsPadList pads;
  int result = 0;
  for (int l = 0; l < k && result == 0; ++l) {
    if (present[l] < k && buffers[present[l]]->Length() % 2 != 0)
      result = pads.Add(buffers[present[l]]);
  }
  for (int o = 0; o < num_missing && result == 0; ++o) {
    // The output is already zeroed at its exact length; the pad lets its last odd byte be rebuilt
    // as half of a symbol.
    if (outputs[o]->Length() % 2 != 0) result = pads.Add(outputs[o]);
  }
  if (result == 0) {
    for (int o = 0; o < num_missing; ++o) {
      const uint16_t* row = inverse + missing[o] * stride;
      for (int l = 0; l < k; ++l) {
        const RsSymbolBuffer& source = *buffers[present[l]];
        // Symbols past the end of a shorter source count as zero, and those past the end of the
        // output are not needed.
        MultiplyAdd(outputs[o], source, row[l], std::min(outputs[o]->Length(), source.Length()));
      }
    }
  }
  // Runs after a failed Add as well, so buffers already padded get their lengths back.
  pads.RemoveAll();
  return result;
}

}  // namespace rtcore_qos
