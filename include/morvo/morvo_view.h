// A host view: a plain object with bounds and the views inserted into it, front last. The
// pusher's preview and the player's remote video are drawn off screen; the pusher's
// startPreview inserts the kit's preview view into subviews.
#ifndef MORVO_MORVO_VIEW_H_
#define MORVO_MORVO_VIEW_H_

#include <vector>

#include "morvo/morvo_geometry.h"

class MorvoLiveGLDisplayView;

struct MorvoView {
  MorvoRect bounds;
  std::vector<MorvoLiveGLDisplayView*> subviews;
};

#endif  // MORVO_MORVO_VIEW_H_
