// Systematic Reed-Solomon erasure code over GF(2^16) (polynomial 0x1100B, generator 2).
// k data buffers of any lengths code into n parity buffers; any k of the k + n buffers rebuild
// the missing data buffers, lengths included, unless the chosen rows are singular.
//
// The field tables are process-wide. InitGf16Tables and FreeGf16Tables count their users, so the
// tables live until the last user frees them: a second live call keeps working when the first
// one goes. A codec must only run between an init and its matching free.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_CODEC_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_CODEC_H_

#include <cstdint>

namespace rtcore_qos {

void InitGf16Tables();
void FreeGf16Tables();

uint16_t Gf16Add(uint16_t a, uint16_t b);
uint16_t Gf16Multiply(uint16_t a, uint16_t b);
uint16_t Gf16Divide(uint16_t a, uint16_t b);
uint16_t Gf16Power(uint16_t x, uint32_t n);

// A window of bytes read as big-endian 16-bit symbols. Owning (allocates `capacity` bytes) or a
// view on foreign storage; a capacity of 0 or less is unbounded.
class RsSymbolBuffer {
 public:
  explicit RsSymbolBuffer(int capacity);
  RsSymbolBuffer(uint8_t* data, int offset, int length);
  ~RsSymbolBuffer();
  RsSymbolBuffer(const RsSymbolBuffer&) = delete;
  RsSymbolBuffer& operator=(const RsSymbolBuffer&) = delete;

  int SetRange(int offset, int length);  // -1 when the length exceeds the capacity
  int Zero();                            // -1 when the length exceeds the capacity
  int Length() const { return length_; }
  int Offset() const { return offset_; }
  uint8_t* Data() { return data_ + offset_; }
  const uint8_t* Data() const { return data_ + offset_; }
  uint16_t ReadSymbol(int pos) const;
  int WriteSymbol(int pos, uint16_t value);  // -1 past the capacity
  int AppendSymbol(uint16_t value);          // -1 past the capacity
  int AppendByte(uint8_t value);             // -1 past the capacity
  void Clear();

 private:
  uint8_t* data_;
  int offset_;
  int length_;
  int capacity_;
  bool owns_;
};

// Buffers that got one zero byte to make their length even, to be taken off again.
class RsPadList {
 public:
  static constexpr int kMaxPads = 128;
  int Add(RsSymbolBuffer* buffer);  // -1 when full
  void RemoveAll();                 // each buffer loses its pad byte

 private:
  int count_ = 0;
  RsSymbolBuffer* buffers_[kMaxPads];
};

class RsCodec {
 public:
  static constexpr int kMaxDataBuffers = 100;  // encoding
  static constexpr int kMaxParityRows = 45;
  static constexpr int kMaxDecodeData = 50;  // the inversion's column swap limit
  static constexpr int kMaxDecodeBuffers = 100;

  RsCodec();

  // Codes `data[0..k)` into the parity views `parity[0..n)`, whose windows are empty and start
  // where the output goes; on return each holds its length symbol and coded data. -1 when k or
  // n is beyond the limits above or a buffer has no room (nothing is then meaningful).
  int Encode(RsSymbolBuffer* const* data, int k, RsSymbolBuffer* const* parity, int n);

  // `buffers[0..total)`: data buffers first, then the n parity buffers; null = missing. The j-th
  // missing data buffer is rebuilt into outputs[j]. -1 when fewer than k are present, the group
  // is beyond the limits, the rows are singular, or an output is too small.
  int Decode(RsSymbolBuffer* const* buffers, int total, int n, RsSymbolBuffer* const* outputs,
             int num_outputs);

 private:
  int Invert(int k);

  uint16_t matrix_[kMaxParityRows * kMaxDataBuffers];
  uint16_t decode_[kMaxDecodeBuffers * kMaxDecodeBuffers];
  uint16_t work_[2 * kMaxDecodeBuffers * kMaxDecodeBuffers];
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RS_CODEC_H_
