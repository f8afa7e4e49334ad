/*
 * Receives the streams a client publishes, decodes them and records what arrived, for tests to
 * query. A publish request reaches OnAnswered, which registers each usable track with a decoder
 * and a packet counter and then subscribes the zamo handle to it. Incoming RTP is counted in
 * OnMedia before the handle gets a copy, and two threads pull audio and video back out for
 * libavcodec. mutex_ guards the tracks, counters and recorded results, while input_mutex_ guards
 * feeding the handle against its destruction. No call into the handle is made with mutex_ held,
 * because the RTCP and decode callbacks take that lock themselves.
 */
#include "netsdk/test_peer/test_peer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/signaling/nubo/nubo_command.h"
#include "netsdk/signaling/nubo/signaling_helper.h"
#include "netsdk/signaling/nubo/tlv_util.h"
#include "qos_client/zamo/zamo/zamo_api.h"

namespace qivnet {
namespace {

// Audio tracks at another rate are turned down in OnAnswered, so the decoders and the reported
// frames can take this rate as given.
constexpr uint32_t kReceiveRate = 48000;
constexpr int kAudioPullMs = 10;
constexpr int kIdleMs = 5;
constexpr int kVideoPullIdleMs = 2;
constexpr uint8_t kRedAudioDefault = 127;
constexpr uint8_t kRedVideoDefault = 98;
constexpr uint8_t kRedType = 1;
constexpr uint8_t kFecTypeRs = 2;
// Shortest fec_transport value accepted; its first two bytes are read as the FEC type and the
// payload type.
constexpr size_t kFecTransportSize = 10;
constexpr uint8_t kNalSei = 6;
constexpr size_t kMaxExtensions = kZamoMaxExtensions;
// The two notifications carry the same fields under different tag numbers, so their writers are
// not interchangeable.
constexpr uint8_t kNotifyUpstream = 2;
constexpr uint8_t kNotifyDownstream = 7;

using Clock = std::chrono::steady_clock;

// Steady-clock time: good for differences within this process, unrelated to the time of day.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// N is deduced from the destination array. Longer text is cut and still terminated: 70 characters
// into a char[64] keep the first 63.
template <size_t N>
void CopyText(char (&out)[N], const std::string& text) {
  std::snprintf(out, N, "%s", text.c_str());
}

// One stream entry of a quality notification: its ssrc (tag 3) and allocated bandwidth (tag 4).
std::string StreamEntry(uint32_t ssrc, uint16_t kbps) {
  nubo::TLVWriter w;
  w.PutU32(3, ssrc);
  w.PutU16(4, kbps);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

// The size is passed explicitly because TLV data may hold zero bytes, which would end a C string
// early.
std::string Text(const nubo::TLVWriter& w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size());
}

}  // namespace

// One libavcodec decoder; used by one pulling thread only.
class TestPeer::Decoder {
 public:
  // Both calls accept pointers that are still null, so an Open that stopped early needs no cleanup
  // of its own.
  ~Decoder() {
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }

  // A positive channel count selects the audio setup and 0 the video one. Extradata is the codec
  // configuration that the stream itself does not carry, and may be empty.
  bool Open(const char* name, int channels, const std::string& extradata) {
    const AVCodec* codec = avcodec_find_decoder_by_name(name);
    if (codec == nullptr) return false;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    if (channels > 0) {
      context_->sample_rate = kReceiveRate;
      av_channel_layout_default(&context_->ch_layout, channels);
    } else {
      // Frame threading would hold pictures back. PullVideo sends one access unit and asks for its
      // picture straight away, so the decoder must not add delay.
      context_->thread_count = 1;
      context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
      // Errors fail the frame instead of being concealed: tests count them.
      context_->err_recognition = AV_EF_EXPLODE;
    }
    if (!extradata.empty()) {
      // libavcodec requires zeroed padding after the extradata and memory from its own allocator,
      // since avcodec_free_context releases it.
      context_->extradata =
          static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(context_->extradata, extradata.data(), extradata.size());
      context_->extradata_size = static_cast<int>(extradata.size());
    }
    return avcodec_open2(context_, codec, nullptr) == 0;
  }

  // Decodes one packet; false on an error or when no picture or samples came out.
  bool Send(const uint8_t* data, size_t size) {
    AVPacket* packet = av_packet_alloc();
    // A padded copy: the decoders read past the end.
    bool ok = av_new_packet(packet, static_cast<int>(size)) == 0;
    if (ok) {
      std::memcpy(packet->data, data, size);
      ok = avcodec_send_packet(context_, packet) == 0;
    }
    // The decoder keeps its own reference to the data, so the packet can be freed whether or not
    // it was accepted.
    av_packet_free(&packet);
    return ok;
  }
  // Takes one frame per call; false also means that the decoder needs more input, which is how the
  // loop in OnDecodeAudio normally ends. Each call overwrites the frame of the one before.
  bool Receive() {
    return avcodec_receive_frame(context_, frame_) == 0 && frame_->decode_error_flags == 0;
  }
  const AVFrame* frame() const { return frame_; }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// The handle gets its callbacks before the responder is created, since the responder's handlers
// feed the handle. The pulling threads start last because they use the handle from their first
// round.
TestPeer::TestPeer(bool websocket) {
  handle_ = zamo_create();
  zamo_set_send_rtp_callback(handle_, &TestPeer::OnSendRtp, this);
  zamo_set_send_rtcp_callback(handle_, &TestPeer::OnSendRtcp, this);
  zamo_set_audio_decode_callback(handle_, &TestPeer::OnDecodeAudio, this);
  SignalingResponder::Handlers handlers;
  handlers.media = [this](const uint8_t* data, size_t size, bool rtcp) {
    OnMedia(data, size, rtcp);
  };
  handlers.answered = [this](const SignalingResponder::Request& request) { OnAnswered(request); };
  responder_ = std::make_unique<SignalingResponder>(websocket, 0, std::move(handlers));
  audio_thread_ = std::thread([this] { PullAudio(); });
  video_thread_ = std::thread([this] { PullVideo(); });
}

// The order matters. The pulling threads are joined first because they call into the handle.
// Setting closing_ under input_mutex_ waits for a packet being fed right now and turns later ones
// away. The handle goes before the responder because OnSendRtcp sends through the responder.
TestPeer::~TestPeer() {
  stop_ = true;
  audio_thread_.join();
  video_thread_.join();
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    closing_ = true;
  }
  // No RTCP leaves after this: the handle's threads are gone.
  zamo_destroy(handle_);
  responder_.reset();
}

// NACKs are noted in the counters before the packet is sent. Otherwise a fast resend could reach
// OnRtp ahead of its request and be counted as an ordinary arrival, leaving the request
// unanswered.
void TestPeer::OnSendRtcp(void* user, const uint8_t* packet, size_t length) {
  auto* self = static_cast<TestPeer*>(user);
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->rtcp_sent_.emplace_back(packet, packet + length);
    for (const auto& [ssrc, sequences] : ParseNacks(packet, length)) {
      // NACKs for an SSRC without a counter are skipped; looking it up must not create one.
      auto it = self->counters_.find(ssrc);
      if (it != self->counters_.end()) it->second.OnNacked(sequences);
    }
  }
  // Sent after mutex_ is released, so network output does not hold up the threads that record
  // results.
  self->responder_->SendUdp(packet, length);
}

// The peer publishes nothing; the handle has no reason to send RTP.
void TestPeer::OnSendRtp(void*, const uint8_t*, size_t, const zamo_rtp_info*, uint16_t) {}

void TestPeer::OnMedia(const uint8_t* data, size_t size, bool rtcp) {
  zamo_packet_info_t info{0, 0, 0};
  // The SSRC is in bytes 8 to 11 of the fixed RTP header: 00 00 12 34 gives 0x1234. A shorter RTP
  // packet has no counter to go to and reaches the handle with a zero media type.
  if (!rtcp && size >= 12) {
    const uint32_t ssrc = static_cast<uint32_t>(data[8]) << 24 |
                          static_cast<uint32_t>(data[9]) << 16 |
                          static_cast<uint32_t>(data[10]) << 8 | data[11];
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counters_.find(ssrc);
    if (it == counters_.end()) return;  // not a stream the peer receives
    it->second.OnRtp(data, size, NowMs());
    for (const Track& track : tracks_) {
      if (track.ssrc == ssrc) info.media_type = track.audio ? 1 : 2;
    }
  }
  // The handle may rewrite the packet (padding): it gets a copy.
  std::vector<uint8_t> packet(data, data + size);
  // Held through the call into the handle, so the destructor cannot set closing_ and destroy the
  // handle halfway through.
  std::lock_guard<std::mutex> lock(input_mutex_);
  if (closing_) return;
  if (rtcp) {
    zamo_add_rtcp(handle_, packet.data(), packet.size(), &info);
  } else {
    zamo_add_rtp(handle_, packet.data(), packet.size(), &info);
  }
}

// Works in two phases: it first translates the request into local lists without a lock, then
// registers new tracks under mutex_ and subscribes to them under input_mutex_.
void TestPeer::OnAnswered(const SignalingResponder::Request& request) {
  if (request.type != nubo::kNuboPub) return;
  RtpExtensionList audio_exts;
  RtpExtensionList video_exts;
  nubo::BuildRtpHeaderExtentionParam(request.session.rtp_extensions, &audio_exts, &video_exts);
  // The two lists run in parallel: they grow only in `add`, one entry each, and the loop below
  // uses one index for both.
  std::vector<Track> tracks;
  std::vector<zamo_sub_stream_t> records;
  auto add = [&](const Track& track, const RtpExtensionList& exts) {
    zamo_sub_stream_t record{};
    record.ssrc = track.ssrc;
    record.is_audio = track.audio ? 1 : 0;
    CopyText(record.msid, track.msid);
    CopyText(record.cname, "peer");
    CopyText(record.codec, track.codec);
    record.pt = track.rtp.media_pt;
    record.red_pt = track.rtp.red_pt;
    record.fec_type = track.rtp.fec_pt != 0 ? kFecTypeRs : 0;
    record.fec_pt = track.rtp.fec_pt;
    record.spl_rt = track.sample_rate;
    record.chn_cnt = static_cast<uint8_t>(track.channels);
    // The record has room for a fixed number of extensions; those beyond it are dropped.
    for (size_t i = 0; i < std::min(exts.size(), kMaxExtensions); ++i) {
      CopyText(record.ext[i].url, exts[i].uri);
      record.ext[i].ext_id = exts[i].id;
      record.ext[i].enabled = 1;
    }
    records.push_back(record);
    tracks.push_back(track);
  };
  // Without a RED value the client's engine still sends RED on its default payload type.
  auto red_pt_of = [](const std::string& red, uint8_t fallback) {
    // Byte 0 of the value is its type and byte 1 the payload type: {1, 100} gives 100, while {2,
    // 100} or a single byte gives the fallback.
    return red.size() >= 2 && static_cast<uint8_t>(red[0]) == kRedType
               ? static_cast<uint8_t>(red[1])
               : fallback;
  };
  std::vector<std::string> problems;
  for (const nubo::MiniSdpAudioTrack& sdp : request.sdp.audio_tracks) {
    Track track;
    track.ssrc = sdp.ssrc;
    track.audio = true;
    track.msid = sdp.msid;
    const nubo::RateInfo rate = nubo::ParseRateInfo(sdp.rate_info);
    track.codec = rate.codec == nubo::kAudioCodecAac ? "AAC" : "opus";
    track.sample_rate = rate.sample_rate;
    // Zero must not get through: Decoder::Open would take it as the sign for video.
    track.channels = std::max<int>(1, rate.channels);
    track.aac_config = sdp.aac_config;
    // In the order of RtpStreamCounter::Config: audio, media, RED and FEC payload types. The final
    // 0 means no FEC for audio.
    track.rtp = {true, sdp.payload_type, red_pt_of(sdp.red, kRedAudioDefault), 0};
    char text[160];
    // The codec is checked before the rate, so a track that fails both is reported once, for its
    // codec.
    if (rate.codec != nubo::kAudioCodecAac && rate.codec != nubo::kAudioCodecOpus) {
      std::snprintf(text, sizeof(text), "audio track %s: codec %d not received (AAC or Opus only)",
                    sdp.msid.c_str(), rate.codec);
      problems.emplace_back(text);
    } else if (rate.sample_rate != kReceiveRate) {
      // The receive jitter buffer runs at 8, 16, 32 and 48 kHz, and the decoders here at 48.
      std::snprintf(text, sizeof(text),
                    "audio track %s at %u Hz not received: the peer receives 48 kHz audio only",
                    sdp.msid.c_str(), rate.sample_rate);
      problems.emplace_back(text);
    } else {
      add(track, audio_exts);
    }
  }
  for (const nubo::MiniSdpVideoTrack& sdp : request.sdp.video_tracks) {
    Track track;
    track.ssrc = sdp.ssrc;
    track.msid = sdp.msid;
    track.codec = "H264";
    const nubo::TransportConfig transport = nubo::ParseTransportConfig(sdp.transport_config);
    // The payload type is used only when FEC is switched on, the value is long enough and its type
    // byte is 2. Otherwise it is 0, which both the counter and the subscription record treat as no
    // FEC.
    const uint8_t fec_pt = transport.fec != 0 && sdp.fec_transport.size() >= kFecTransportSize &&
                                   static_cast<uint8_t>(sdp.fec_transport[0]) == kFecTypeRs
                               ? static_cast<uint8_t>(sdp.fec_transport[1])
                               : uint8_t{0};
    // With RED switched off an empty value is passed, so the result is 98 and not 0, which the
    // counter would read as no RED at all.
    track.rtp = {false, sdp.payload_type,
                 red_pt_of(transport.red ? sdp.red : std::string(), kRedVideoDefault), fec_pt};
    if (sdp.codec != nubo::kVideoCodecH264 && sdp.codec != nubo::kVideoCodecH264Scc) {
      problems.push_back("video track " + sdp.msid + ": not H.264, not received");
    } else {
      add(track, video_exts);
    }
  }

  std::vector<zamo_sub_stream_t> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < tracks.size(); ++i) {
      // A client in stream mode 1 sends copies of its PUB: each is answered, added once.
      if (counters_.count(tracks[i].ssrc) != 0) continue;
      // Adding the counter at once also catches an SSRC listed twice in the same request. The
      // decoder is in place before the handle learns of the stream and can ask for it.
      AddTrack(tracks[i]);
      fresh.push_back(records[i]);
    }
    for (std::string& problem : problems) {
      // Repeated requests bring the same texts again; each text is printed and kept once.
      if (std::find(problems_.begin(), problems_.end(), problem) == problems_.end()) {
        std::fprintf(stderr, "test peer: %s\n", problem.c_str());
        problems_.push_back(std::move(problem));
      }
    }
  }
  // A repeated PUB must stop here, or the reset below would hit a call that is already running.
  if (fresh.empty()) return;
  std::lock_guard<std::mutex> lock(input_mutex_);
  if (closing_) return;
  // A new publication is a new transport session, as a server keeps it: its sender numbers
  // transport-wide from the start again. Updating the handle's (empty) publish list resets its
  // call, so the feedback state of an earlier publication does not cover the new numbers.
  zamo_update_pub_streams(handle_, nullptr, 0, kZamoStreamOpDel);
  zamo_update_sub_streams(handle_, fresh.data(), static_cast<int16_t>(fresh.size()),
                          kZamoStreamOpAdd);
}

// Under mutex_.
void TestPeer::AddTrack(const Track& track) {
  // Only AAC gets extradata, the configuration from the SDP; the H.264 and Opus decoders are
  // opened without it.
  auto decoder = std::make_unique<Decoder>();
  const bool opened = !track.audio ? decoder->Open("h264", 0, "")
                      : track.codec == "AAC"
                          ? decoder->Open("aac", track.channels, track.aac_config)
                          : decoder->Open("opus", track.channels, "");
  if (!opened) problems_.push_back("no libavcodec decoder for " + track.codec);
  decoders_[track.ssrc] = std::move(decoder);
  // The counter's const configuration rules out assignment, so it is emplaced. OnAnswered has
  // already checked that the SSRC is new; emplace would otherwise keep the old counter.
  counters_.emplace(track.ssrc, RtpStreamCounter(track.rtp));
  tracks_.push_back(track);
}

// The pointer is used after the lock is gone. That works because entries are added only for new
// SSRCs and never erased while the threads run, and the map's growth does not move the decoder
// behind its unique_ptr.
TestPeer::Decoder* TestPeer::DecoderOf(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = decoders_.find(ssrc);
  return it == decoders_.end() ? nullptr : it->second.get();
}

// Decodes one packet into interleaved 16-bit samples. One packet may yield several frames, which
// are appended to the same buffer. Returns 0 on success and -1 otherwise.
int TestPeer::OnDecodeAudio(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                            zamo_audio_decode_output* output) {
  auto* self = static_cast<TestPeer*>(user);
  // Returning here, before the error count, keeps requests for concealment out of
  // audio_decode_errors_.
  if (input->plc != 0 || input->payload == nullptr) return -1;  // no concealment here
  Decoder* decoder = self->DecoderOf(ssrc);
  bool ok = decoder != nullptr && decoder->Send(input->payload, input->payload_length);
  uint32_t written = 0;
  int channels = 0;
  int16_t* out = reinterpret_cast<int16_t*>(output->buffer->data());
  // Counted in 16-bit samples over all channels: 3840 bytes hold 1920 samples, or 960 per channel
  // in stereo.
  const uint32_t capacity = output->buffer->capacity() / 2;
  while (ok && decoder->Receive()) {
    const AVFrame* f = decoder->frame();
    channels = f->ch_layout.nb_channels;
    const bool planar = f->format == AV_SAMPLE_FMT_FLTP;
    if (!planar && f->format != AV_SAMPLE_FMT_FLT) ok = false;
    for (int i = 0; ok && i < f->nb_samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        if (written >= capacity) {
          // The break leaves only the channel loop; clearing ok is what ends the two outer loops
          // and rejects the packet.
          ok = false;
          break;
        }
        // Planar audio has one array per channel, packed audio has all of them in the first: in
        // stereo, sample 3 of channel 1 is at index 3 * 2 + 1 = 7.
        const float v = planar ? reinterpret_cast<const float*>(f->extended_data[c])[i]
                               : reinterpret_cast<const float*>(f->data[0])[i * channels + c];
        // Clamped before scaling, so loud samples saturate instead of wrapping: 1.5 gives 32767,
        // -1 gives -32767 and 0.5 gives 16384.
        out[written++] =
            static_cast<int16_t>(std::lround(std::fmax(-1.f, std::fmin(1.f, v)) * 32767));
      }
    }
  }
  // A packet without samples is an error too. Past this check at least one sample was written, so
  // channels is not zero in the division below.
  ok = ok && written > 0;
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (!ok) {
    ++self->audio_decode_errors_;
    return -1;
  }
  output->sample_format = 1;
  output->ssrc = ssrc;
  output->channels = static_cast<uint16_t>(channels);
  output->sample_rate = kReceiveRate;
  output->samples_per_channel = written / static_cast<uint32_t>(channels);
  output->buffer->set_size(written * 2);
  output->speech_type = 1;
  output->vad = 1;
  self->audio_frames_.push_back(
      {ssrc, kReceiveRate, channels, static_cast<int>(output->samples_per_channel), NowMs()});
  return 0;
}

void TestPeer::PullAudio() {
  auto next = Clock::now();
  while (!stop_) {
    // The next time is computed from the previous one and not from now, so a late round is
    // followed by shorter waits and the average pace stays at 10 ms.
    next += std::chrono::milliseconds(kAudioPullMs);
    std::vector<uint32_t> ssrcs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Track& track : tracks_) {
        if (track.audio) ssrcs.push_back(track.ssrc);
      }
    }
    // The pulled frame is freed unread: the pull is there to drive decoding, and OnDecodeAudio
    // records the results.
    for (uint32_t ssrc : ssrcs) zamo_audio_frame_out_free(zamo_pull_audio_frame(handle_, ssrc));
    std::this_thread::sleep_until(next);
  }
}

// Polls each video stream in turn, decodes what comes out, reports the outcome to the handle and
// then records it.
void TestPeer::PullVideo() {
  while (!stop_) {
    std::vector<uint32_t> ssrcs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Track& track : tracks_) {
        if (!track.audio) ssrcs.push_back(track.ssrc);
      }
    }
    if (ssrcs.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
      continue;
    }
    bool pulled = false;
    for (uint32_t ssrc : ssrcs) {
      zamo_video_frame_out_t* frame = zamo_pull_video_frame(handle_, ssrc);
      if (frame == nullptr) continue;
      pulled = true;
      AccessUnit au;
      au.ssrc = ssrc;
      au.time_us = frame->time_us;
      au.render_time_ms = frame->render_time_ms;
      au.picture_id = frame->picture_id;
      au.pulled_ms = NowMs();
      au.key = frame->frame_kind == 1;
      if (frame->buffer != nullptr && frame->buffer->Payload() != nullptr) {
        // Copied because the frame is freed before the NAL units are extracted below.
        au.data.assign(frame->buffer->Payload(), frame->buffer->Payload() + frame->buffer->size());
      }
      Decoder* decoder = DecoderOf(ssrc);
      const auto start = Clock::now();
      // An empty unit, a refused packet and a missing or damaged picture all count as not decoded.
      au.decoded = decoder != nullptr && !au.data.empty() &&
                   decoder->Send(au.data.data(), au.data.size()) && decoder->Receive();
      if (au.decoded) {
        au.width = decoder->frame()->width;
        au.height = decoder->frame()->height;
      }
      zamo_video_decoded_result_t result{};
      result.result = au.decoded ? 0 : -1;
      result.picture_id = frame->picture_id;
      result.render_time_ms = frame->render_time_ms;
      result.decode_cost_ms = static_cast<int32_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      result.complete = frame->complete;
      // Failures are reported as well, with result -1. This comes before the frame is freed, since
      // the result is filled from it.
      zamo_add_video_decoded_result(handle_, ssrc, &result);
      zamo_video_frame_out_free(frame);

      std::lock_guard<std::mutex> lock(mutex_);
      // SEI units are kept even when decoding failed. The NAL type is the low five bits of the
      // first byte, so 0x06 and 0x66 both match; NalUnits returns no empty unit, so that byte
      // exists.
      for (std::vector<uint8_t>& nal : NalUnits(au.data)) {
        if ((nal[0] & 0x1f) == kNalSei) sei_units_.push_back(std::move(nal));
      }
      if (!au.decoded) ++video_decode_errors_;
      // Moved last, after its data and decoded flag have been read.
      access_units_.push_back(std::move(au));
    }
    // The pull does not block: without a pause the loop would take a core from the pushers.
    if (!pulled) std::this_thread::sleep_for(std::chrono::milliseconds(kVideoPullIdleMs));
  }
}

void TestPeer::SendUpstreamNotify(const NotifyReport& report) {
  nubo::TLVWriter w;
  w.PutU16(1, report.rtt_ms);
  w.PutU8(2, report.loss_rate);
  w.PutU16(3, report.bandwidth_kbps);
  // Each stream entry states the full bandwidth, not a share: 800 kbps with two SSRCs gives two
  // entries of 800.
  for (uint32_t ssrc : report.ssrcs)
    nubo::PutString(&w, 10, StreamEntry(ssrc, report.bandwidth_kbps));
  responder_->SendNotify(kNotifyUpstream, Text(w));
}

// Same content as the upstream notification, with the fields under tags 3, 4 and 5 and the stream
// entries under 6.
void TestPeer::SendDownstreamNotify(const NotifyReport& report) {
  nubo::TLVWriter w;
  w.PutU16(3, report.rtt_ms);
  w.PutU8(4, report.loss_rate);
  w.PutU16(5, report.bandwidth_kbps);
  for (uint32_t ssrc : report.ssrcs)
    nubo::PutString(&w, 6, StreamEntry(ssrc, report.bandwidth_kbps));
  responder_->SendNotify(kNotifyDownstream, Text(w));
}

std::vector<TestPeer::Track> TestPeer::Tracks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tracks_;
}

// Returns a copy, as the other getters do, because the pulling threads go on appending once the
// lock is released.
std::vector<TestPeer::AccessUnit> TestPeer::AccessUnits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_units_;
}

std::vector<TestPeer::AudioFrame> TestPeer::AudioFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_frames_;
}

std::vector<std::vector<uint8_t>> TestPeer::SeiUnits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sei_units_;
}

int TestPeer::video_decode_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_decode_errors_;
}

int TestPeer::audio_decode_errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_decode_errors_;
}

std::vector<std::vector<uint8_t>> TestPeer::RtcpSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtcp_sent_;
}

// An SSRC that was never registered gives an empty list.
std::vector<uint32_t> TestPeer::FrameTimestamps(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(ssrc);
  return it == counters_.end() ? std::vector<uint32_t>() : it->second.frame_timestamps();
}

RtpStreamCounter::Counts TestPeer::Counts(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(ssrc);
  if (it == counters_.end()) return RtpStreamCounter::Counts();
  RtpStreamCounter::Counts counts = it->second.counts();
  // Access units come from video tracks only, so this is 0 for an audio SSRC.
  const auto completed = static_cast<uint32_t>(
      std::count_if(access_units_.begin(), access_units_.end(),
                    [ssrc](const AccessUnit& au) { return au.ssrc == ssrc && au.decoded; }));
  // With 10 decoded and 8 complete on the wire, 2 were rebuilt. A frame that was complete but
  // failed to decode cancels out a rebuilt one, hence the lower bound. The comparison keeps the
  // unsigned subtraction from wrapping.
  if (completed > counts.frames_complete)
    counts.fec_rebuilt_frames = completed - counts.frames_complete;
  return counts;
}

std::vector<std::string> TestPeer::Problems() {
  std::lock_guard<std::mutex> lock(mutex_);
  return problems_;
}

// Splits at 00 00 01 start codes and strips zeros from the end of each unit, which also removes
// the extra zero of a four-byte start code: 00 00 01 67 42 00 00 00 01 68 gives {67 42} and {68}.
std::vector<std::vector<uint8_t>> TestPeer::NalUnits(const std::vector<uint8_t>& au) {
  std::vector<std::vector<uint8_t>> units;
  // npos means no start code seen yet: bytes before the first one are dropped, and input without
  // any gives no units.
  size_t start = std::string::npos;
  auto close = [&](size_t end) {
    while (end > start && au[end - 1] == 0) --end;
    if (end > start) units.emplace_back(au.begin() + start, au.begin() + end);
  };
  // Written as i + 2 < size because size - 2 would wrap for input shorter than two bytes.
  for (size_t i = 0; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::string::npos) close(i);
      start = i + 3;
      // Together with the loop's own ++i this moves on to the first byte after the start code.
      i += 2;
    }
  }
  if (start != std::string::npos) close(au.size());
  return units;
}

// Checks the condition before the deadline, so it runs at least once even with a timeout of 0. No
// lock is held during the call, so the condition may use the getters above.
bool TestPeer::WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  }
  return true;
}

}  // namespace qivnet
