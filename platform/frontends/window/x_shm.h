#pragma once
// Pictures into an X window through an image in shared memory, without
// waiting for the server after each one: the server says when it has read
// the image (a completion event), and only a new picture that comes before
// that waits. In the window front end, include it after SDL_syswm.h, which
// brings Xlib in its own way.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

class XShmPresenter {
 public:
  // False when the server cannot share memory with us (remote, no MIT-SHM)
  // or the window's pixels are not 32-bit 0x00RRGGBB.
  bool Open(Display* display, Window window);
  void Close();
  bool IsOpen() const { return display_ != nullptr; }
  // The image at the window's size, once the server has read the last one;
  // `fresh` when it is new (its contents are undefined). nullptr on failure.
  uint8_t* Begin(int width, int height, int& pitch, bool& fresh);
  // Sends the image.
  void End();
  // Notes a completion event for our image; true if the event was one.
  bool TakeEvent(const XEvent& event);
  // Takes the completion events the connection has, leaving any other event
  // in Xlib's queue; true if there was one.
  bool TakeCompletions();

 private:
  bool Create(int width, int height);
  void Destroy();
  void AwaitRead();

  Display* display_ = nullptr;
  Window window_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  int completion_type_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  bool busy_ = false;
  unsigned long put_serial_ = 0;
};
