#include "alerts/window_hints.h"

namespace alerts {

WindowManagerHints windowManagerHints(unsigned styleMask, int level, unsigned collectionBehavior) {
  WindowManagerHints hints;
  hints.titleBar = (styleMask & kStyleTitled) != 0;
  hints.canClose = (styleMask & kStyleClosable) != 0;
  hints.canMinimize = (styleMask & kStyleMiniaturizable) != 0;
  hints.canResize = (styleMask & kStyleResizable) != 0;
  hints.canMaximize = hints.canResize;
  // X11 has one layer above normal windows; the floating and the modal-panel levels both go there.
  hints.keepAbove = level >= kLevelFloating;
  hints.modal = level >= kLevelModalPanel;
  hints.sticky = (collectionBehavior & kCollectionCanJoinAllSpaces) != 0;
  return hints;
}

}  // namespace alerts
