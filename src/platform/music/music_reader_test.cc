/*
 * Runs the reader against real files: the fixture writes a one-second 44.1 kHz stereo tone as WAV,
 * and the tests open it, or encodings of it, and compare what ReadAll collects. WAV at its own
 * format is checked byte for byte, converted output by length, and HTTP output against a local
 * read of the same file. The reading tests call Open, then Start, then read to the end.
 */
#include "platform/music/music_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/music_files.h"
#include "testing/test_http_server.h"

namespace platform {
namespace {

using morvo_testing::TempDir;

// Every block of the reader, joined.
std::vector<uint8_t> ReadAll(MusicReader* reader) {
  std::vector<uint8_t> all;
  // Next replaces this block on every call, so the bytes are gathered in the other vector. A
  // packet that does not decode fails the test but does not stop the read.
  std::vector<uint8_t> block;
  bool decode_error = false;
  while (reader->Next(&block, &decode_error)) all.insert(all.end(), block.begin(), block.end());
  EXPECT_FALSE(decode_error);
  return all;
}

class MusicReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pcm_ = morvo_testing::ToneSamples(44100, 2, 1.0);
    wav_ = dir_.File("tone.wav");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // WAV file.
    ASSERT_TRUE(morvo_testing::WriteWav(wav_, pcm_, 44100, 2));
  }

  TempDir dir_;
  std::vector<int16_t> pcm_;
  std::string wav_;
};

TEST_F(MusicReaderTest, DecodesWavUnchangedAtItsOwnFormatAndReadsAgainFromTheStart) {
  std::unique_ptr<MusicReader> reader;
  ASSERT_EQ(kMusicReaderOk, MusicReader::Open(wav_, 44100, 2, &reader));
  EXPECT_DOUBLE_EQ(1.0, reader->duration_seconds());
  ASSERT_EQ(kMusicReaderOk, reader->Start(0));
  std::vector<uint8_t> first = ReadAll(reader.get());
  // The vector counts 16-bit samples and the reader returns bytes, hence the factor 2: 88200
  // samples make 176400 bytes. The sizes must match first, since memcmp reads first.size() bytes
  // from both buffers.
  ASSERT_EQ(pcm_.size() * 2, first.size());
  EXPECT_EQ(0, std::memcmp(first.data(), pcm_.data(), first.size()));

  ASSERT_TRUE(reader->ResetToStart());
  EXPECT_EQ(first, ReadAll(reader.get()));
}

TEST_F(MusicReaderTest, ConvertsRateAndChannelsOfEveryFormat) {
  const std::string mp3 = dir_.File("tone.mp3");
  const std::string aac = dir_.File("tone.m4a");
  ASSERT_TRUE(morvo_testing::EncodeWithFfmpeg(wav_, mp3));
  ASSERT_TRUE(morvo_testing::EncodeWithFfmpeg(wav_, aac));
  for (const std::string& source : {wav_, mp3, aac}) {
    SCOPED_TRACE(source);
    std::unique_ptr<MusicReader> reader;
    ASSERT_EQ(kMusicReaderOk, MusicReader::Open(source, 48000, 1, &reader));
    EXPECT_NEAR(1.0, reader->duration_seconds(), 0.06);
    ASSERT_EQ(kMusicReaderOk, reader->Start(0));
    // One second of mono 16-bit at 48 kHz, give or take the codecs' padding.
    EXPECT_NEAR(96000.0, static_cast<double>(ReadAll(reader.get()).size()), 96000 * 0.06);
  }
}

TEST_F(MusicReaderTest, ReadsTheSameFilesOverHttp) {
  const std::string mp3 = dir_.File("tone.mp3");
  const std::string aac = dir_.File("tone.aac");
  ASSERT_TRUE(morvo_testing::EncodeWithFfmpeg(wav_, mp3));
  ASSERT_TRUE(morvo_testing::EncodeWithFfmpeg(wav_, aac));
  for (const std::string& file : {wav_, mp3, aac}) {
    SCOPED_TRACE(file);
    std::unique_ptr<MusicReader> local;
    ASSERT_EQ(kMusicReaderOk, MusicReader::Open(file, 44100, 2, &local));
    ASSERT_EQ(kMusicReaderOk, local->Start(0));
    const std::vector<uint8_t> expected = ReadAll(local.get());

    avcore::TestHttpServer server;
    server.SetReply(200, morvo_testing::ReadFile(file));
    std::unique_ptr<MusicReader> reader;
    ASSERT_EQ(kMusicReaderOk, MusicReader::Open(server.Url() + "?token=secret", 44100, 2, &reader));
    EXPECT_NEAR(1.0, reader->duration_seconds(), 0.06);
    ASSERT_EQ(kMusicReaderOk, reader->Start(0));
    EXPECT_EQ(expected, ReadAll(reader.get()));
    // A URL restarts with a new request, so the server, which lives until the end of this
    // iteration, has to answer again.
    ASSERT_TRUE(reader->ResetToStart());
    EXPECT_EQ(expected, ReadAll(reader.get()));
  }
}

TEST_F(MusicReaderTest, RefusesWhatItCannotPlay) {
  const std::string text = dir_.File("notes.txt");
  std::ofstream(text) << "not music at all";
  struct Case {
    std::string source;
    int32_t rate;
    int32_t channels;
    int32_t expected;
  };
  // The last two cases use a playable file, so only the output stage can refuse 3 channels or a
  // rate of 0.
  const Case cases[] = {
      {dir_.File("missing.wav"), 44100, 2, kMusicReaderNoAudioTrack},
      {text, 44100, 2, kMusicReaderNoAudioTrack},
      // Nested protocols are not reachable through the host's text.
      {"subfile,,start,0,end,0,,:" + wav_, 44100, 2, kMusicReaderNoAudioTrack},
      {"http://127.0.0.1:1/x.mp3", 44100, 2, kMusicReaderNoAudioTrack},
      {wav_, 44100, 3, kMusicReaderBadOutput},
      {wav_, 0, 2, kMusicReaderBadOutput},
  };
  // What libav says about them goes to the kit's log, never to stderr.
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::unique_ptr<MusicReader> reader;
    EXPECT_EQ(c.expected, MusicReader::Open(c.source, c.rate, c.channels, &reader));
    EXPECT_EQ(nullptr, reader);
  }
  // Called while stderr is still captured, so the check below covers its messages too.
  EXPECT_EQ(0, MusicReader::DurationSeconds(text));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// A colon can end a protocol name in libav's syntax, but only text beginning "http" is a URL here,
// so this name must open as a file.
TEST_F(MusicReaderTest, APathWithAColonIsAFile) {
  const std::string odd = dir_.File("a:b.wav");
  ASSERT_TRUE(morvo_testing::WriteWav(odd, pcm_, 44100, 2));
  std::unique_ptr<MusicReader> reader;
  EXPECT_EQ(kMusicReaderOk, MusicReader::Open(odd, 44100, 2, &reader));
}

}  // namespace
}  // namespace platform
