/*
 * Forwards each call directly to the static functions of engine::NativeLivePusher and keeps no
 * state here, so settings live in the engine and results come back unchanged.
 */
#include "api/services/morvo_live_base.h"

#include "engine/pusher/native_live_pusher.h"

std::string MorvoLiveBase::getSDKVersion() { return engine::NativeLivePusher::GetSDKVersion(); }

void MorvoLiveBase::setLogLevel(int32_t level) { engine::NativeLivePusher::SetLogLevel(level); }

void MorvoLiveBase::setConsoleEnable(bool enabled) {
  engine::NativeLivePusher::SetConsoleEnabled(enabled);
}

bool MorvoLiveBase::setLogPath(const std::string& path, int32_t max_part_file_size_kb) {
  return engine::NativeLivePusher::SetLogPath(path, max_part_file_size_kb);
}
