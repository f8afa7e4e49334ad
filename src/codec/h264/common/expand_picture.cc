/*
 * Pads picture planes on all four sides with copies of their edge samples. InitExpandPictureFunc
 * fills a table with portable or SSE2 expanders, and ExpandReferencingPicture applies the ones it
 * is given to luma and to both chroma planes at half size. Plane pointers name the first picture
 * sample, so the margins around it must already be allocated.
 */
#include "codec/h264/common/expand_picture.h"

#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/x86/expand_picture_x86.h"

namespace PikeCommon {
namespace {

void ExpandBorder(int32_t margin, uint8_t* plane, int32_t pitch, int32_t width, int32_t height) {
  // An empty plane has no edge sample to copy.
  if (width <= 0 || height <= 0) return;
  // Left and right of every picture row.
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = plane + static_cast<intptr_t>(y) * pitch;
    memset(row - margin, row[0], margin);
    memset(row + width, row[width - 1], margin);
  }
  // Whole widened rows above and below, corners included.
  const size_t row_bytes = static_cast<size_t>(width + 2 * margin);
  // Both source rows start inside the left margin, so the side margins must be filled first; that
  // is how the corners get the corner samples.
  const uint8_t* first = plane - margin;
  const uint8_t* last = first + static_cast<intptr_t>(height - 1) * pitch;
  for (int32_t i = 1; i <= margin; ++i) {
    // The pitch must be at least row_bytes, or source and destination would overlap.
    memcpy(plane - margin - static_cast<intptr_t>(i) * pitch, first, row_bytes);
    memcpy(plane - margin + static_cast<intptr_t>(height - 1 + i) * pitch, last, row_bytes);
  }
}

}  // namespace

void ExpandLumaBorder_c(uint8_t* plane, int32_t pitch, int32_t width, int32_t height) {
  ExpandBorder(kPikeLumaBorder, plane, pitch, width, height);
}

void ExpandChromaBorder_c(uint8_t* plane, int32_t pitch, int32_t width, int32_t height) {
  ExpandBorder(kPikeChromaBorder, plane, pitch, width, height);
}

void InitExpandPictureFunc(ExpandBorderTable* table, uint32_t cpu_flags) {
  // The portable functions go in first, so every entry is set even without SSE2.
  table->LumaExpander = &ExpandLumaBorder_c;
  table->ChromaExpanders.ChromaExpanderUnaligned = &ExpandChromaBorder_c;
  table->ChromaExpanders.ChromaExpanderAligned = &ExpandChromaBorder_c;
  if (cpu_flags & kCpuSse2) {
    table->LumaExpander = &ExpandPictureLuma_sse2;
    table->ChromaExpanders.ChromaExpanderUnaligned = &ExpandPictureChromaUnalign_sse2;
    table->ChromaExpanders.ChromaExpanderAligned = &ExpandPictureChromaAlign_sse2;
  }
}

void ExpandReferencingPicture(uint8_t* const planes[3], int32_t width, int32_t height,
                              const int32_t pitches[3], PikeExpandBorderFunc luma_expander,
                              const ChromaExpanderPair* chroma_expanders) {
  luma_expander(planes[0], pitches[0], width, height);
  const int32_t chroma_width = width >> 1;
  const int32_t chroma_height = height >> 1;
  PikeExpandBorderFunc chroma = &ExpandChromaBorder_c;
  // Narrower pictures use the portable chroma code whatever the table holds. Above that, width 64
  // gives chroma 32 and the aligned expander, while 48 gives 24 and the unaligned one. Bit 0 is
  // not tested because the halving drops it.
  if (width >= 32) {
    // Bits 1 to 4 of the luma width clear: the chroma width is a multiple of 16.
    chroma = (width & 0x1E) == 0 ? chroma_expanders->ChromaExpanderAligned
                                 : chroma_expanders->ChromaExpanderUnaligned;
  }
  chroma(planes[1], pitches[1], chroma_width, chroma_height);
  chroma(planes[2], pitches[2], chroma_width, chroma_height);
}

}  // namespace PikeCommon
