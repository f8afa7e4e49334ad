// Picture border expansion: fills the margin around a reconstructed reference plane (32 luma,
// 16 chroma samples on every side, inside the same buffer) with the nearest picture sample, so
// motion compensation may read that far outside the picture without tests.
#ifndef CODEC_H264_COMMON_EXPAND_PICTURE_H_
#define CODEC_H264_COMMON_EXPAND_PICTURE_H_

#include <cstdint>

namespace PikeCommon {

constexpr int32_t kPikeLumaBorder = 32;
constexpr int32_t kPikeChromaBorder = 16;

// (pointer to sample (0, 0), pitch, width, height); writes the margin without checks.
typedef void (*PikeExpandBorderFunc)(uint8_t* plane, int32_t pitch, int32_t width, int32_t height);

// The chroma expanders, kept side by side: ExpandReferencingPicture picks one per picture.
struct ChromaExpanderPair {
  PikeExpandBorderFunc ChromaExpanderUnaligned;  // chroma width not a multiple of 16
  PikeExpandBorderFunc ChromaExpanderAligned;    // chroma width a multiple of 16
};

struct ExpandBorderTable {
  PikeExpandBorderFunc LumaExpander;
  ChromaExpanderPair ChromaExpanders;
};

void ExpandLumaBorder_c(uint8_t* plane, int32_t pitch, int32_t width, int32_t height);
void ExpandChromaBorder_c(uint8_t* plane, int32_t pitch, int32_t width, int32_t height);

// Fills the table for the CPU flag word.
void InitExpandPictureFunc(ExpandBorderTable* table, uint32_t cpu_flags);

// Expands the three planes of a 4:2:0 picture of the given luma size. Chroma planes narrower
// than 16 samples always take the portable expander; wider ones the aligned or unaligned one of
// the pair by their width.
void ExpandReferencingPicture(uint8_t* const planes[3], int32_t width, int32_t height,
                              const int32_t pitches[3], PikeExpandBorderFunc luma_expander,
                              const ChromaExpanderPair* chroma_expanders);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_EXPAND_PICTURE_H_
