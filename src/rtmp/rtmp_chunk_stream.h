// Message layer of the RTMP client: writes messages as chunks and reads chunks back into
// messages, moves bytes through the TCP socket, bounds every wait for input with the owner's
// interrupt record, and keeps process-wide statistics of the socket sends.
//
// A client is used by one thread at a time; the send statistics are process-wide and may be
// read from any thread.
#ifndef RTMP_RTMP_CHUNK_STREAM_H_
#define RTMP_RTMP_CHUNK_STREAM_H_

#include <cstdint>
#include <vector>

struct RtmpClient;

// Room in front of every body for the largest chunk header (basic 3 + message 11 + 4).
constexpr int kRtmpMaxHeaderSize = 18;
constexpr int kRtmpDefaultChunkSize = 128;
constexpr int kRtmpBufferCacheSize = 16384;
constexpr int kRtmpSendBufferSize = 0xC000;
// Bytes the socket may hold not yet sent before a send waits.
constexpr int kRtmpNotSentLowWater = 8192;
constexpr int32_t kRtmpMaxChannel = 65599;  // largest id of the three-byte basic header
constexpr uint32_t kRtmpMaxBodySize = 0xFFFFFF;
constexpr uint32_t kRtmpExtendedTimestamp = 0xFFFFFF;
// Bounds of a chunk size the server may announce.
constexpr int64_t kRtmpMinChunkSize = 1;
constexpr int64_t kRtmpMaxChunkSize = 0x7FFFFFFF;

// Chunk header types and their sizes including a one-byte basic header: 12, 8, 4, 1.
enum RtmpHeaderType : uint8_t {
  kRtmpHeaderLarge = 0,
  kRtmpHeaderMedium = 1,
  kRtmpHeaderSmall = 2,
  kRtmpHeaderMinimum = 3,
};

enum RtmpMessageType : uint8_t {
  kRtmpMsgChunkSize = 0x01,
  kRtmpMsgBytesRead = 0x03,
  kRtmpMsgControl = 0x04,
  kRtmpMsgServerBw = 0x05,
  kRtmpMsgClientBw = 0x06,
  kRtmpMsgAudio = 0x08,
  kRtmpMsgVideo = 0x09,
  kRtmpMsgFlexStreamSend = 0x0F,
  kRtmpMsgFlexSharedObject = 0x10,
  kRtmpMsgFlexMessage = 0x11,
  kRtmpMsgInfo = 0x12,
  kRtmpMsgSharedObject = 0x13,
  kRtmpMsgInvoke = 0x14,
  kRtmpMsgAggregate = 0x16,
};

struct RTMP_Message {
  uint8_t header_type = kRtmpHeaderLarge;
  uint8_t type = 0;
  uint8_t has_abs_timestamp = 0;
  int32_t channel = 0;
  uint32_t timestamp = 0;
  int32_t stream_id = 0;
  uint32_t body_size = 0;
  uint32_t bytes_read = 0;
  // kRtmpMaxHeaderSize bytes of header room, then the body.
  std::vector<char> storage;

  char* body() { return storage.empty() ? nullptr : storage.data() + kRtmpMaxHeaderSize; }
  const char* body() const {
    return storage.empty() ? nullptr : storage.data() + kRtmpMaxHeaderSize;
  }
  bool complete() const { return bytes_read == body_size; }
};

// Body of `size` bytes with header room; body_size is set to `size`.
bool RTMP_AllocMessage(RTMP_Message* msg, uint32_t size);
void RTMP_FreeMessage(RTMP_Message* msg);

// {function, user data} polled while input is awaited; a nonzero answer aborts the wait.
// `stopped`, when set, is polled while a write waits for room in the socket: it answers only
// whether the owner stopped (the write's own time-out is the send time-out, not `callback`'s).
struct RTMP_Interrupt {
  int (*callback)(void* user) = nullptr;
  void* user = nullptr;
  int (*stopped)(void* user) = nullptr;
};

struct RtmpSockBuf {
  int socket = -1;
  int start = 0;  // offset of the unread bytes in `buf`
  int size = 0;   // number of unread bytes
  bool timed_out = false;
  char buf[kRtmpBufferCacheSize];
};

// True when every chunk was written; `record` appends a command to the pending calls.
bool RTMP_SendPacket(RtmpClient* r, RTMP_Message* msg, bool record);
// True when a chunk was read; the message is complete when its bytes read equal its size.
bool RTMP_ReadPacket(RtmpClient* r, RTMP_Message* msg);

// Process-wide send statistics: the averages of the last closed window.
int RTMP_GetAvgQueuedBytes();
int RTMP_GetAvgSendTime();
int RTMP_GetSendBufferSize();
// Bytes written to sockets that had left them (sent and acknowledged) by the last send: its
// growth is the rate the link really carries, however much the sockets took.
int64_t RTMP_GetDeliveredBytes();
// Clears the sums and averages and sets the window length.
void RTMP_ResetSendStats(int64_t window_us);
// Microsecond clock of the statistics; null restores the steady clock.
void RTMP_SetSendStatsClock(int64_t (*now_us)());

#endif  // RTMP_RTMP_CHUNK_STREAM_H_
