// Built only by the test next to it, which expects this source not to compile: no library a program
// links outside platform/linux hands GLib's include folders on.
#include <glib.h>

int main() { return g_ascii_isdigit('1') ? 0 : 1; }
