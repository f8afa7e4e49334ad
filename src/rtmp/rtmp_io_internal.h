// Byte I/O under the RTMP message layer: the socket buffer, waits bounded by the owner's
// interrupt, single sends with statistics, and the HTTP tunnel. For the client and the
// message layer only; owners of a client use rtmp_client.h.
#ifndef RTMP_RTMP_IO_INTERNAL_H_
#define RTMP_RTMP_IO_INTERNAL_H_

#include "rtmp/rtmp_chunk_stream.h"

// Bytes read; fewer than n means failure.
int ReadN(RtmpClient* r, char* buffer, int n);
// True when all n bytes were written.
bool WriteN(RtmpClient* r, const char* data, int n);

// Bytes added, 0 on a receive time-out, -1 on failure or when the interrupt asked to stop.
int RTMPSockBuf_Fill(RtmpSockBuf* sb, const RTMP_Interrupt& interrupt);
void RTMPSockBuf_Close(RtmpSockBuf* sb);

constexpr int kRtmpWaitPollMs = 100;
// 0 when the socket can be read (or is in error or hung up), -1 when the interrupt asked to
// stop. The interrupt is consulted before every poll of at most kRtmpWaitPollMs.
int RTMP_WaitSocket(int socket, const RTMP_Interrupt& interrupt);

// The send buffer size and the low-water mark of unsent data of a connected TCP socket.
void RTMP_SetSendBuffering(int socket);
// One send of n bytes with statistics, once the socket is writable (its unsent data under the
// low-water mark) within the send time-out; bytes sent, or -1 (EAGAIN when not writable,
// ECANCELED when the interrupt's `stopped` answered yes while waiting; it is asked whenever a
// poll of at most kRtmpWaitPollMs found no room).
int tcp_write(RtmpSockBuf* sb, const char* data, int n, const RTMP_Interrupt* interrupt = nullptr);

// HTTP tunnel: one request ("open", "send", "idle" or "close") with its body; the bytes of
// the body sent, or -1.
int HTTP_Post(RtmpClient* r, const char* command, const char* data, int n);
// Reads the next response header (and the client id or polling byte); false when none is
// valid.
bool HTTP_Read(RtmpClient* r);
bool RTMP_HttpOpen(RtmpClient* r);
void RTMP_HttpClose(RtmpClient* r);

#endif  // RTMP_RTMP_IO_INTERNAL_H_
