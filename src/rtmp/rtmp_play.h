// Receive side of playing a stream: the tags of aggregate messages, the values of a received
// metadata message, and the answer to a server's secure token. Everything here reads bytes
// from the network: every length is checked against what is there.
#ifndef RTMP_RTMP_PLAY_H_
#define RTMP_RTMP_PLAY_H_

#include <cstdint>
#include <string>
#include <vector>

// A media or data tag of a played stream, as an FLV tag carries it.
struct RtmpMediaTag {
  uint8_t type = 0;        // 8 audio, 9 video, 18 data
  uint32_t timestamp = 0;  // ms
  std::vector<uint8_t> body;
};

// What the last metadata message of a played stream said.
struct RtmpMetadata {
  bool received = false;
  double duration = 0;  // seconds; 0 for a live stream
  bool has_audio = false;
  bool has_video = false;
};

// The tags embedded in an aggregate message (each an FLV tag: type, 24-bit size, timestamp
// with its high byte, stream id, body, previous-tag size). The first tag's timestamp is the
// message's; the others keep their distance to the first. Tags other than audio, video and
// data are skipped. False, with nothing appended, when a length does not fit the body.
bool RTMP_SplitAggregate(const char* body, uint32_t size, uint32_t timestamp,
                         std::vector<RtmpMediaTag>* tags);

// Reads an "onMetaData" data message, also in its "@setDataFrame" form: the duration and
// whether audio and video are announced ("hasAudio"/"hasVideo", or a codec id). False when
// the body is not such a message or cannot be decoded; `out` is then left as it was.
bool RTMP_ReadMetadata(const char* body, uint32_t size, RtmpMetadata* out);

// Corrected Block TEA over n >= 2 32-bit words with a 128-bit key.
void RTMP_XxteaEncrypt(uint32_t* v, int n, const uint32_t key[4]);
void RTMP_XxteaDecrypt(uint32_t* v, int n, const uint32_t key[4]);

// The answer to a server's secure token: the token is hexadecimal text of whole 32-bit
// little-endian words (at least two), decrypted under the key text (its first 16 bytes,
// zero-padded, as four little-endian words); the answer is the plaintext up to its first
// zero byte. False for a token that is not such text.
constexpr size_t kRtmpMaxSecureTokenHex = 4096;
bool RTMP_DecodeSecureToken(const std::string& hex, const std::string& key, std::string* out);

#endif  // RTMP_RTMP_PLAY_H_
