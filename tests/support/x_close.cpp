// Kept in a file of its own: Xlib's macros clash with GoogleTest's.
#include <X11/Xlib.h>

#include <string>

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
bool RequestWindowClose(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
  XCloseDisplay(x);
  return sent;
}

// Gives `keysym` a keycode of its own that no key uses, so that tools typing
// it find it in the map and need not remap a key for the moment of typing
// (a race: the program may read the key after the map changed back).
bool MapSpareKeycode(const std::string& display, const std::string& keysym) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const KeySym sym = XStringToKeysym(keysym.c_str());
  int low = 0, high = 0, per_code = 0;
  XDisplayKeycodes(x, &low, &high);
  KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(low), high - low + 1, &per_code);
  bool done = sym == NoSymbol || map == nullptr;
  for (int code = high; !done && code >= low; --code) {
    const KeySym* entry = map + static_cast<ptrdiff_t>(code - low) * per_code;
    bool spare = true;
    for (int i = 0; i < per_code; ++i) spare = spare && entry[i] == NoSymbol;
    if (!spare) continue;
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(x, code, 2, both, 1);
    done = true;
  }
  if (map != nullptr) XFree(map);
  XSync(x, False);
  XCloseDisplay(x);
  if (!done || sym == NoSymbol) return false;
  // Still there for the next client: the server kept it after we left.
  x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const bool kept = XKeysymToKeycode(x, sym) != 0;
  XCloseDisplay(x);
  return kept;
}
