/*
 * Pins down the H.264 profile number for each index, the defaults of a new encoder format and the
 * type number of each event record.
 */
#include "common/video/video_encoder/video_encoder.h"

#include "gtest/gtest.h"

namespace avbase {
namespace {

TEST(VideoEncoderTest, ProfileIndexTable) {
  // Index 3 gives 77, and so do the indexes outside 1 to 5 tried here: 0, 6 and -1.
  const std::pair<int32_t, int32_t> table[] = {{1, 66},  {2, 66}, {3, 77}, {4, 100},
                                               {5, 100}, {0, 77}, {6, 77}, {-1, 77}};
  for (const auto& [index, idc] : table) EXPECT_EQ(H264ProfileIdcForIndex(index), idc) << index;
}

TEST(VideoEncoderTest, RecordDefaultsAndEventTypes) {
  VideoEncoderFormat format;
  EXPECT_EQ(format.specific.temporal_layers, 1);
  EXPECT_EQ(format.specific.min_qp, 15);
  EXPECT_EQ(format.specific.max_qp, 45);
  EXPECT_TRUE(format.specific.standard_stream);
  EXPECT_TRUE(format.parameters.empty());

  std::shared_ptr<VideoEncoderEventBase> events[] = {
      std::make_shared<VideoEncoderEventCreate>(),
      std::make_shared<VideoEncoderAndroidSurfaceWindowUpdate>(),
      std::make_shared<VideoEncoderEventDestroy>(),
      std::make_shared<VideoEncoderEventReconfigure>(),
      std::make_shared<VideoEncoderEventError>(),
      std::make_shared<VideoEncodingFirstFrame>(),
      std::make_shared<VideoEncoderEventImpSwitch>(),
  };
  // The position in the array is the expected type number, so the order of the entries above
  // matters.
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(events[i]->type, i);
  // The cast is unchecked at run time and holds only while slot 4 is the error event.
  auto error = std::static_pointer_cast<VideoEncoderEventError>(events[4]);
  EXPECT_EQ(error->major_code, 0);
  EXPECT_TRUE(error->label.empty());
}

}  // namespace
}  // namespace avbase
