/*
 * Wraps every requested encoder in a DynamicVideoEncoder that is passed a pointer to this factory,
 * and serves the calls for real encoders from a table keyed by implementation type. The table is
 * filled at construction and the list of supported formats is derived from it at the same time, so
 * the two agree until destruction. A type without a usable table entry yields null.
 */
#include "common/video/video_encoder/factory/dynamic_video_encoder_factory.h"

#include "common/video/video_encoder/encoder_log.h"
#include "common/video/video_encoder/factory/dynamic_video_encoder.h"
#include "common/video/video_encoder/factory/internal_encoder_factory.h"
#include "common/video/video_encoder/factory/video_toolbox_video_encoder_factory.h"

namespace avbase {
namespace {

constexpr char kLogFile[] = "dynamic_video_encoder_factory.cc";

DynamicVideoEncoderFactory::FactoryTable DefaultFactories() {
  DynamicVideoEncoderFactory::FactoryTable table;
  table[kVideoEncoderHardware] = std::make_unique<VideoToolboxVideoEncoderFactory>();
  // Type -1 has an InternalEncoderFactory of its own, so it gives the same kind of encoder as
  // software.
  table[-1] = std::make_unique<InternalEncoderFactory>();
  table[kVideoEncoderSoftware] = std::make_unique<InternalEncoderFactory>();
  return table;
}

}  // namespace

#define FACTORY_LOG(sev, tag) ENCODER_LOG(sev, kLogFile, "DynamicVideoEncoderFactory", this, tag)

DynamicVideoEncoderFactory::DynamicVideoEncoderFactory()
    : DynamicVideoEncoderFactory(DefaultFactories()) {}

DynamicVideoEncoderFactory::DynamicVideoEncoderFactory(FactoryTable factories)
    : factories_(std::move(factories)) {
  FACTORY_LOG(kLogInfo, "api") << "ctor";
  // An explicit list instead of a walk over the map: it puts the software formats first and keeps
  // the -1 entry from listing H.264 a second time.
  for (int32_t type : {kVideoEncoderSoftware, kVideoEncoderHardware}) {
    auto it = factories_.find(type);
    if (it == factories_.end() || !it->second) continue;
    const auto& formats = it->second->GetSupportedFormats();
    supported_formats_.insert(supported_formats_.end(), formats.begin(), formats.end());
  }
}

DynamicVideoEncoderFactory::~DynamicVideoEncoderFactory() {
  FACTORY_LOG(kLogInfo, "api") << "dtor";
  factories_.clear();
}

std::unique_ptr<VideoEncoder> DynamicVideoEncoderFactory::CreateVideoEncoder(
    const VideoEncoderFormat& format) {
  FACTORY_LOG(kLogInfo, "api") << "factory create video encoder";
  return std::make_unique<DynamicVideoEncoder>(format, this);
}

std::unique_ptr<VideoEncoder> DynamicVideoEncoderFactory::CreateRealEncoder(
    int32_t type, const VideoEncoderFormat& format, const std::string& /*stream_label*/) {
  auto it = factories_.find(type);
  if (it == factories_.end() || !it->second) return nullptr;
  FACTORY_LOG(kLogInfo, "info") << "factory create real encoder, type=" << type;
  return it->second->CreateVideoEncoder(format);
}

}  // namespace avbase
