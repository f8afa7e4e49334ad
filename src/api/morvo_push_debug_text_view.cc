/*
 * Turns one debug record into a plain-text report and keeps the latest text for readers. The
 * report is built row by row by a printf-style helper that appends to a growing string, with no
 * lock held meanwhile. updateData then stores the finished string under mu_ and text copies it out
 * under the same mutex, so a reader gets one whole report and not parts of two.
 */
#include "api/morvo_push_debug_text_view.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "common/rtcore/rtc_base/stream_url.h"

namespace {

constexpr char kSpacer[] = "          ";  // ten spaces between the two halves of a row
// What the formatter prints for a missing string.
constexpr char kMissing[] = "(null)";

// The attribute lets the compiler check the arguments against the format, which is parameter 2
// with its values from parameter 3 on.
void Append(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* text, const char* format, ...) {
  // Sized by a first pass: a long URL or label must not lose the rest of its row.
  va_list args, again;
  va_start(args, format);
  // The sizing pass uses up args, so the writing pass needs its own copy, taken before the first
  // vsnprintf.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length is a formatting error and zero means there is nothing to add; the text then
  // stays as it was.
  if (length > 0) {
    const size_t start = text->size();
    // One extra byte holds the terminating zero that vsnprintf writes, and the last resize drops
    // it. For "CPU" the length is 3: the string grows by 4, then shrinks by 1.
    text->resize(start + static_cast<size_t>(length) + 1);
    vsnprintf(&(*text)[start], static_cast<size_t>(length) + 1, format, again);
    text->resize(start + static_cast<size_t>(length));
  }
  va_end(again);
}

}  // namespace

MorvoPushDebugTextView::MorvoPushDebugTextView(MorvoRect page_frame) : frame(page_frame) {}

std::string MorvoPushDebugTextView::ReportText(const MorvoPushDebugInfo& r) {
  // The report may be written to a file: the stream key and the signature stay out of it.
  const std::string url = r.url.empty() ? kMissing : rtc::LoggableUrl(r.url);
  const char* resolution = r.resolution.empty() ? kMissing : r.resolution.c_str();
  std::string t;
  Append(&t, "URL : %s\n", url.c_str());
  t += "\n<System Data>\n";
  Append(&t, "CPU : %.2f%%%sMEM : %.2fMB\n", r.cpu, kSpacer, r.memory);
  t += "\n<Basic Data>\n";
  Append(&t, "Channel : %d, SampleRate: %d\n", r.audioChannel, r.samplerate);
  Append(&t, "AudioEncoderMode : %d\n", r.audioEncoderMode);
  Append(&t, "VideoEncoderMode : %d\n", r.videoEncoderMode);
  Append(&t, "RES : %s%sUploadBitrate : %dkb/s\n", resolution, kSpacer, r.allUploadBitrate);
  Append(&t, "VideoUploadBitrate : %dkb/s%sAudioUploadBitrate : %dkb/s\n", r.videoUploadBitrate,
         kSpacer, r.audioUploadBitrate);
  Append(&t, "Width : %d, Heigth: %" PRIu64 "\n", r.videoWidth, r.videoHeight);
  Append(&t, "AudioEncodeBitrate: %d, VideoEncodeBitrate: %d\n", r.audioEncodedBitrate,
         r.videoEncodedBitrate);
  t += "\n<Queue Buffer>\n";
  Append(&t, "VideoRender : %d\n", r.videoRenderBuffer);
  Append(&t, "VideoEncode : %d%sAudioEncode : %d\n", r.videoEncodeBuffer, kSpacer,
         r.audioEncodeBuffer);
  Append(&t, "VideoUpload : %d%sAudioUpload : %d\n", r.videoUploadBuffer, kSpacer,
         r.audioUploadBuffer);
  t += "\n<FPS>\n";
  Append(&t, "VideoCapture : %d%sVideoRender : %d\n", r.videoCaptureFPS, kSpacer, r.videoRenderFPS);
  Append(&t, "VideoEncode : %d%sVideoUpload : %d\n", r.videoEncodeFPS, kSpacer, r.videoUploadFPS);
  t += "\n<Drop Packet>\n";
  Append(&t, "VideoUpload : %d%sAudioUpload : %d\n", r.videoUploadDropCount, kSpacer,
         r.audioUploadDropCount);
  t += "\n<Bitrate Control>\n";
  Append(&t, "AudioUploadLast : %d Kbps\n", r.latestUploadAudioBitrate);
  Append(&t, "VideoUploadLast : %d Kbps\n", r.latestUploadVideoBitrate);
  Append(&t, "BufferSizeLast : %d\n", r.latestUploadSendSize);
  Append(&t, "SendTimeLast : %d\n", r.latestUploadSendTime);
  return t;
}

void MorvoPushDebugTextView::updateData(const MorvoPushDebugInfo* info) {
  // Built before the lock; only the assignment is serialised.
  std::string text = info ? ReportText(*info) : std::string(kEmptyText);
  std::lock_guard<std::mutex> lock(mu_);
  text_ = std::move(text);
}

std::string MorvoPushDebugTextView::text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

// mu_ is not held here, so the closure may call text() or updateData without blocking on itself.
void MorvoPushDebugTextView::backButtonAction() {
  if (backActionBlock) backActionBlock();
}
