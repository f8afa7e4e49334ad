/*
 * Drives the external audio decoder with a scripted host callback, so what the decoder passes in
 * and accepts back can be checked without a real codec. A test sets fields of the fixture's host,
 * the callback reads them through the slot's user pointer, and the decoded samples, result flags
 * and log text are compared with what was scripted. Payload bytes stand for 16-bit samples, which
 * makes the expected output equal to the input. The later tests cover the factory's answers and
 * the mapping from SDP formats to codec records.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/extern_audio_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/media_buffer.h"
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "common/rtcore/rtc_base/trace_event.h"

namespace rtcore_qos {
namespace {

// What the host's callback does, set per test.
struct Host {
  // The defaults describe a successful mono decode that reports voice, so a test sets just the
  // fields it wants to differ.
  uint16_t channels = 1;
  int result = 0;
  int16_t speech_type = 0;
  uint8_t vad = 1;
  uint32_t report_extra_bytes = 0;  // claims more than it wrote
  bool own_buffer = false;          // hands back a buffer of its own
  uint32_t plc_samples = 0;
  int calls = 0;
  // Starts at a value that neither concealment call passes, so reading 1 later proves that the
  // callback ran and saw that argument.
  uint32_t last_plc = 99;
};

// Pass-through decoding: the payload bytes are the samples.
int PassThrough(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                zamo_audio_decode_output* output) {
  Host* host = static_cast<Host*>(user);
  ++host->calls;
  host->last_plc = input->plc;
  // Concealment has no payload to measure, so its size comes from the script: 480 samples in 2
  // channels at 2 bytes make 1920 bytes.
  const uint32_t bytes =
      input->plc ? host->plc_samples * 2 * host->channels : input->payload_length;
  avbase::ReferCountedObject<avbase::Buffer>* target = output->buffer;
  // Static, so the bytes behind a host-owned buffer are still there when the decoder reads them
  // after the callback has returned.
  static uint8_t host_storage[8192];
  // Swapping the buffer hands over ownership: the reference to the decoder's buffer is released,
  // and the new object gets one reference that the decoder takes on through output->buffer.
  if (host->own_buffer) {
    output->buffer->Release();
    target = new avbase::ReferCountedObject<avbase::Buffer>(host_storage, 0, sizeof(host_storage),
                                                            false, false);
    target->AddRef();
    output->buffer = target;
  }
  // The copy is skipped when it would not fit, yet the size below is set either way, which lets a
  // test claim more bytes than were written.
  if (bytes > 0 && bytes <= target->capacity()) {
    if (input->plc)
      std::memset(target->data(), 0x11, bytes);
    else
      std::memcpy(target->data(), input->payload, bytes);
  }
  target->set_size(bytes + host->report_extra_bytes);
  output->ssrc = ssrc;
  output->channels = host->channels;
  // Counts samples of one channel: 3840 bytes in stereo are 3840 / 2 / 2 = 960.
  output->samples_per_channel = (bytes + host->report_extra_bytes) / 2 / host->channels;
  output->speech_type = host->speech_type;
  output->vad = host->vad;
  return host->result;
}

class Context : public ExternAudioDecodeContext {
 public:
  zamo_audio_decode_slot* AudioDecodeHandle() const override { return handle; }
  zamo_audio_decode_slot* handle = nullptr;
};

// Member order matters: the factory is built from the address of context_, so context_ has to be
// declared first and is destroyed last of the two. The handle is filled in afterwards, in the
// constructor body.
class ExternAudioDecoderTest : public ::testing::Test {
 protected:
  ExternAudioDecoderTest() {
    slot_.Set(&PassThrough, &host_);
    context_.handle = &slot_;
  }

  std::unique_ptr<AudioDecoder> Make(const SdpAudioFormat& format) {
    return factory_->MakeAudioDecoder(format);
  }

  // Parses `samples` as one payload and decodes it into `out`.
  std::optional<AudioDecoder::DecodeResult> DecodeSamples(AudioDecoder* decoder,
                                                          const std::vector<int16_t>& samples,
                                                          int16_t* out, size_t capacity) {
    rtc::Buffer payload;
    payload.SetData(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
    // The 1000 is the RTP timestamp that has to come back on the parsed frame, and 77 is the SSRC
    // that the failure tests look for in the log. The payload is expected to stay one frame of
    // priority 0 with no duration of its own.
    auto parsed = decoder->ParsePayload(std::move(payload), 1000, 77);
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].timestamp, 1000u);
    EXPECT_EQ(parsed[0].priority, 0);
    EXPECT_EQ(parsed[0].frame->Duration(), 0u);
    return parsed[0].frame->Decode(out, capacity);
  }

  Host host_;
  zamo_audio_decode_slot slot_;
  Context context_;
  rtc::scoped_refptr<AudioDecoderFactory> factory_ = CreateExternAudioDecoderFactory(&context_);
};

TEST_F(ExternAudioDecoderTest, DecodesThroughTheHostCallback) {
  auto decoder = Make(SdpAudioFormat("opus", 48000, 2));
  EXPECT_EQ(decoder->SampleRateHz(), 48000);
  EXPECT_EQ(decoder->Channels(), 2u);
  host_.channels = 2;
  std::vector<int16_t> samples(1920);
  // A ramp makes every sample different, so a shifted or truncated copy shows up at the last
  // index; the largest value, 1919 * 3 = 5757, still fits 16 bits.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 3);
  std::vector<int16_t> out(3840);
  auto result = DecodeSamples(decoder.get(), samples, out.data(), out.size());
  ASSERT_TRUE(result);
  // The decoder counts both channels together, so 960 samples per channel are reported as 1920.
  EXPECT_EQ(result->num_decoded_samples, 1920u);
  EXPECT_EQ(result->speech_type, AudioDecoder::kSpeech);
  EXPECT_EQ(result->voice_activity, 1);
  EXPECT_FALSE(result->one_byte_payload);
  EXPECT_EQ(out[1919], samples[1919]);

  host_.own_buffer = true;  // the samples come back in the host's storage
  host_.speech_type = 2;
  // Clears the first decode's samples, which would otherwise satisfy the final comparison even if
  // nothing were copied from the host's buffer.
  std::fill(out.begin(), out.end(), 0);
  result = DecodeSamples(decoder.get(), samples, out.data(), out.size());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->speech_type, AudioDecoder::kComfortNoise);
  EXPECT_EQ(out[1919], samples[1919]);
}

// Decoding runs inside a trace event of category "rtcore" named after the entry point.
std::vector<std::string>* g_decode_events = nullptr;
const unsigned char kTraceOn = 1;
// Returns a pointer to a non-zero flag whatever the category, which marks it as enabled so that
// the event reaches the recorder.
const unsigned char* TraceAll(const char*) { return &kTraceOn; }
void RecordDecodeEvent(char phase, const unsigned char*, const char* name, unsigned long long,
                       int, const char**, const unsigned char*, const unsigned long long*,
                       unsigned char) {
  // Events that arrive while no test has attached a vector are dropped.
  if (g_decode_events) g_decode_events->push_back(std::string(1, phase) + ":" + name);
}

TEST_F(ExternAudioDecoderTest, DecodingOpensATraceEvent) {
  auto decoder = Make(SdpAudioFormat("opus", 48000, 2));
  host_.channels = 2;
  std::vector<int16_t> samples(1920, 5);
  std::vector<int16_t> out(3840);
  std::vector<std::string> events;
  g_decode_events = &events;
  rtcore::tracing::SetupHooks(&TraceAll, &RecordDecodeEvent);
  ASSERT_TRUE(DecodeSamples(decoder.get(), samples, out.data(), out.size()));
  rtcore::tracing::SetupHooks(nullptr, nullptr);
  g_decode_events = nullptr;
  // Exactly one begin and one end are expected, in that order, so the event has to close when
  // decoding returns and nothing else may be traced meanwhile.
  EXPECT_EQ(events, (std::vector<std::string>{"B:AudioDecoder::Decode", "E:AudioDecoder::Decode"}));
}

TEST_F(ExternAudioDecoderTest, OneBytePayloadIsFlagged) {
  auto decoder = Make(SdpAudioFormat("PCMU", 8000, 1));
  host_.channels = 1;
  rtc::Buffer payload;
  const uint8_t one[2] = {5, 0};
  payload.SetData(one, 1);
  // Without the extra byte the callback would report 1 / 2 = 0 samples, which counts as a failure;
  // with it, 2 bytes make one mono sample.
  host_.report_extra_bytes = 1;  // one byte in, one sample out
  auto parsed = decoder->ParsePayload(std::move(payload), 0, 1);
  int16_t out[80];
  auto result = parsed[0].frame->Decode(out, 80);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->one_byte_payload);
}

TEST_F(ExternAudioDecoderTest, FailuresWarnAndReturnNothing) {
  auto decoder = Make(SdpAudioFormat("opus", 48000, 1));
  std::vector<int16_t> samples(160, 7);
  std::vector<int16_t> out(480);
  struct Case {
    const char* name;
    int result;
    uint32_t extra;
    size_t capacity;
  };
  // The 160 samples are 320 bytes. With 700 extra bytes the host claims 1020 bytes, or 510
  // samples, for an array of 480; the last row offers 160 samples to an array of 100. The first
  // row fails by its return code alone, although its samples were written.
  const Case cases[] = {
      {"callback error", -3, 0, 480},
      {"nothing written", 0, 0, 480},
      {"reports more than the array holds", 0, 700, 480},
      {"payload larger than the array", 0, 0, 100},
  };
  for (const Case& c : cases) {
    host_.result = c.result;
    host_.report_extra_bytes = c.extra;
    const std::vector<int16_t> input =
        std::string(c.name) == "nothing written" ? std::vector<int16_t>() : samples;
    // A fresh capture per case keeps a warning from an earlier case from satisfying this one.
    rtc::LogCaptureForTest log;
    EXPECT_FALSE(DecodeSamples(decoder.get(), input, out.data(), c.capacity)) << c.name;
    EXPECT_TRUE(log.Contains("<ZAMO> a_dec fail ssrc: 77, enc_len:")) << c.name << log.Text();
    EXPECT_TRUE(log.Contains("<ZAMO> a_dec failed ssrc:77, len:")) << c.name << log.Text();
  }

  // Without a handle (no callback reachable) the decode fails silently.
  context_.handle = nullptr;
  // Assigning in place clears the script and the call count while the slot's user pointer to host_
  // stays valid. The decoder was made while the handle was still set, so this part also requires
  // the handle to be looked up again when decoding.
  host_ = Host();
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(DecodeSamples(decoder.get(), samples, out.data(), out.size()));
  EXPECT_FALSE(log.Contains("a_dec fail ssrc"));
  EXPECT_EQ(host_.calls, 0);
}

TEST_F(ExternAudioDecoderTest, NoCallbackRegisteredFails) {
  // Here the slot exists but is empty, which has to be logged, unlike the missing handle that
  // fails without a message.
  slot_.Set(nullptr, nullptr);
  auto decoder = Make(SdpAudioFormat("opus", 48000, 1));
  std::vector<int16_t> out(480);
  rtc::LogCaptureForTest log;
  EXPECT_FALSE(DecodeSamples(decoder.get(), std::vector<int16_t>(10, 1), out.data(), 480));
  EXPECT_TRUE(log.Contains("audio_decode_cb is null, ssrc:77")) << log.Text();
}

TEST_F(ExternAudioDecoderTest, ConcealmentOnlyForOpus) {
  // The codec name is compared with its case: "Opus" gets no concealment, "opus" does.
  EXPECT_FALSE(Make(SdpAudioFormat("Opus", 48000, 2))->HasDecodePlc());
  EXPECT_FALSE(Make(SdpAudioFormat("PCMU", 8000, 1))->HasDecodePlc());
  auto decoder = Make(SdpAudioFormat("opus", 48000, 2));
  ASSERT_TRUE(decoder->HasDecodePlc());
  host_.channels = 2;
  host_.plc_samples = 480;
  host_.vad = 0;
  std::vector<int16_t> out(960);
  // The length argument is in bytes and the return value in samples: 960 values of 2 bytes fill
  // 1920 bytes exactly, 480 for each channel.
  EXPECT_EQ(decoder->DecodePlc(1, out.data(), 1920, 5), 960);
  EXPECT_EQ(host_.last_plc, 1u);
  // The callback fills concealment with the byte 0x11, so a 16-bit sample reads 0x1111.
  EXPECT_EQ(out[959], 0x1111);
  rtc::LogCaptureForTest log;
  EXPECT_EQ(decoder->DecodePlc(2, out.data(), 1000, 5), -1);  // more than the array holds
  EXPECT_TRUE(
      log.Contains("<ZAMO> a_dec plc fail ssrc: 5, num_frames:2, dec_len:1920, max_len:1000"))
      << log.Text();
}

TEST_F(ExternAudioDecoderTest, FactorySupportsNothingButMakesEverything) {
  const auto decoders = factory_->GetSupportedDecoders();
  ASSERT_EQ(decoders.size(), 2u);
  EXPECT_EQ(decoders[0].format, SdpAudioFormat("PCMU", 8000, 1));
  EXPECT_EQ(decoders[1].info.max_bitrate_bps, 64000);
  // Even a format from the factory's own list is reported as unsupported, while creation below
  // succeeds for a made-up name.
  EXPECT_FALSE(factory_->IsSupportedDecoder(SdpAudioFormat("PCMU", 8000, 1)));
  EXPECT_NE(Make(SdpAudioFormat("anything", 1, 1)), nullptr);
}

TEST(SdpToCodecInstTest, MapsFormats) {
  struct Case {
    SdpAudioFormat format;
    const char* name;
    int frequency;
    size_t channels;
  };
  // Two opus channels in SDP give two only with stereo=1; otherwise the result is mono. Names that
  // match opus or G722 in any case come out in lower case, others keep their spelling, and an
  // overlong name is cut. G722 turns its 8000 Hz RTP clock into the real 16000 Hz sampling rate.
  const Case cases[] = {
      {SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}), "opus", 48000, 2},
      {SdpAudioFormat("opus", 48000, 2), "opus", 48000, 1},
      {SdpAudioFormat("opus", 48000, 2, {{"stereo", "0"}}), "opus", 48000, 1},
      {SdpAudioFormat("OPUS", 16000, 1), "opus", 16000, 1},
      {SdpAudioFormat("G722", 8000, 1), "g722", 16000, 1},
      {SdpAudioFormat("PCMA", 8000, 1), "PCMA", 8000, 1},
      {SdpAudioFormat(std::string(40, 'x'), 8000, 1), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 8000, 1},
  };
  for (const Case& c : cases) {
    const auto inst = SdpToCodecInst(96, c.format);
    ASSERT_TRUE(inst) << c.format.ToString();
    EXPECT_EQ(inst->pltype, 96);
    EXPECT_STREQ(inst->plname, c.name);
    EXPECT_EQ(inst->plfreq, c.frequency) << c.format.ToString();
    EXPECT_EQ(inst->channels, c.channels) << c.format.ToString();
    EXPECT_EQ(inst->pacsize, 0);
    EXPECT_EQ(inst->rate, 0);
  }
}

TEST(SdpToCodecInstTest, RefusesFormatsBreakingTheRules) {
  // One broken rule per entry: G722 with a clock other than 8000, a channel count of 3, and a
  // stereo parameter that is neither 0 nor 1.
  for (const SdpAudioFormat& bad :
       {SdpAudioFormat("g722", 16000, 1), SdpAudioFormat("G722", 8000, 3),
        SdpAudioFormat("opus", 48000, 2, {{"stereo", "yes"}})}) {
    rtc::LogCaptureForTest log;
    EXPECT_FALSE(SdpToCodecInst(9, bad)) << bad.ToString();
    EXPECT_TRUE(log.Contains("<ZAMO> SdpToCodecInst: unusable format for payload type 9"))
        << log.Text();
  }
}

}  // namespace
}  // namespace rtcore_qos
