// I420 copies of camera frames: a new I420 avbase::VideoFrame with its own block, and the
// conversion of any frame (planar or packed bytes, or an NV12, I420 or BGRA pixel buffer) to
// one.
#ifndef COMMON_VIDEO_FRAME_BUFFER_VIDEO_FRAME_I420_H_
#define COMMON_VIDEO_FRAME_BUFFER_VIDEO_FRAME_I420_H_

#include <cstdint>
#include <memory>

namespace avbase {

class VideoFrame;

// Y, then U, then V in one malloc'd block that the frame owns; each chroma plane
// (height + 1) / 2 rows high. Null for sizes below 1 or strides shorter than the rows.
std::unique_ptr<VideoFrame> CreateI420(int32_t width, int32_t height, int32_t stride_y,
                                       int32_t stride_u, int32_t stride_v);

// A new I420 frame of the same size, or null when the frame has no layout the converter
// knows, its data is too short, or its pixel buffer cannot be locked.
std::unique_ptr<VideoFrame> ToI420(const VideoFrame& frame);

}  // namespace avbase

#endif  // COMMON_VIDEO_FRAME_BUFFER_VIDEO_FRAME_I420_H_
