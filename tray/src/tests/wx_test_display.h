// The GUI tests' toolkit: a plain wx application on a private Xvfb display, started by the first case
// of a process that asks for it and ended when the process's tests end. ctest runs each case in a
// process of its own, so each case may ask for its own screen size. GUI thread only.
#pragma once

class WxTestDisplay {
 public:
  // Makes sure the process runs the toolkit on a display of `width` x `height`; a fatal test failure
  // when none can start or the process already runs one of another size.
  static void Require(int width, int height);
};
