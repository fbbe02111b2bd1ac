// A plain X window for the overlay tests: filled with one colour, it prints "mapped" once it is on
// screen and "press <x> <y>" for every button press it receives, one flushed line each.
//   overlay_test_window <x> <y> <width> <height> <#rrggbb>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s x y width height #rrggbb\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const unsigned long colour = std::strtoul(argv[5] + (argv[5][0] == '#'), nullptr, 16);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = colour;
  attributes.event_mask = ButtonPressMask | StructureNotifyMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), std::atoi(argv[1]), std::atoi(argv[2]),
                    static_cast<unsigned>(std::atoi(argv[3])), static_cast<unsigned>(std::atoi(argv[4])), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "overlay-test-window");
  XMapWindow(display, window);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) {
      std::printf("mapped\n");
    } else if (event.type == ButtonPress) {
      std::printf("press %d %d\n", event.xbutton.x, event.xbutton.y);
    }
    std::fflush(stdout);
  }
}
