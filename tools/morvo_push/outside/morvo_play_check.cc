// A host of the installed kit that plays: creates a low-latency player, starts and stops it,
// and checks the answers and delegate calls morvo/morvo_live_player.h documents for this build
// (the placeholder real-time engine). Exits 0 when every answer is the documented one.
//
//   morvo_play_check
#include <cstdio>
#include <memory>
#include <string>

#include "morvo/morvo_live_player.h"

namespace {

class Host : public QivLivePlayerDelegate {
 public:
  void onPlayStarted(MorvoLivePlayer*) override { ++started; }
  void onPlayStoped(MorvoLivePlayer* player) override {
    ++stopped;
    last = player;
  }
  void onFirstVideoFrameDrawn(MorvoLivePlayer*) override { ++drawn; }
  void onError(MorvoLivePlayer*, int64_t, const std::string&) override { ++errors; }
  int started = 0;
  int stopped = 0;
  int drawn = 0;
  int errors = 0;
  MorvoLivePlayer* last = nullptr;
};

int failures = 0;

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "morvo_play_check: %s\n", what);
  ++failures;
}

}  // namespace

int main() {
  Host host;
  {
    MorvoLivePlayer player;
    player.setLivePlayerDelegate(&host);
    MorvoView view;
    view.bounds = {0, 0, 360, 640};
    Expect(player.setPlayView(nullptr, nullptr) == -2, "setPlayView without a view is not -2");
    auto config = std::make_shared<MorvoLivePlayConfig>();
    config->mirror = true;
    Expect(player.setPlayView(&view, config) == 0, "setPlayView is not 0");
    player.startPlayWithURL("lumo://live.lumo.local/push/room?userId=alice");
    Expect(!player.isPlaying(), "a push address started a play");
    player.startPlayWithURL("lumo://live.lumo.local/play/room?userId=alice&token=t");
    Expect(player.isPlaying(), "a play address did not start");
    Expect(player.setPlayoutVolume(80) == 0, "setPlayoutVolume is not 0");
    player.stopPlay();
    Expect(!player.isPlaying(), "still playing after stopPlay");
    Expect(host.stopped == 1 && host.last == &player, "stopPlay did not call onPlayStoped once");
    player.stopPlay();
    Expect(host.stopped == 1, "a second stopPlay called the delegate");
  }
  Expect(host.started + host.drawn + host.errors == 0, "an undocumented delegate call came");
  if (failures == 0) std::printf("morvo_play_check: the player answered as documented\n");
  return failures == 0 ? 0 : 1;
}
