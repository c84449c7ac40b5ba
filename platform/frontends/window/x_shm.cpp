/*
 * Shows pictures in an X window through one shared-memory image that this process writes and the
 * server reads. Open checks display and visual and makes the first image; then each frame is a
 * Begin, the caller's drawing and an End. End returns without waiting, so busy_ marks an image the
 * server may still be reading. A completion event clears it, and failing that the next Begin or
 * Destroy waits with a sync.
 */
#include "platform/frontends/window/x_shm.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

namespace {

bool AttachFailed = false;
// Xlib's default handler would end the program on a refused attach; this one only records it, so
// Create can return false.
int OnAttachError(Display*, XErrorEvent*) {
  AttachFailed = true;
  return 0;
}

// Shared memory needs the server on this machine: a display without a host.
bool LocalDisplay() {
  const char* name = std::getenv("DISPLAY");
  // ":0" and "unix:0" pass, "host:0" does not.
  return name != nullptr && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
}

}  // namespace

bool XShmPresenter::Open(Display* display, Window window) {
  if (!LocalDisplay() || !XShmQueryExtension(display)) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  const Visual* v = attributes.visual;
  // Callers write 0x00RRGGBB words straight into the image, so any other pixel layout is refused.
  if (attributes.depth != 24 || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF)
    return false;
  display_ = display;
  window_ = window;
  visual_ = attributes.visual;
  depth_ = attributes.depth;
  gc_ = XCreateGC(display, window, 0, nullptr);
  // The server assigns extension event numbers at run time, so the type is computed for each
  // display.
  completion_type_ = XShmGetEventBase(display) + ShmCompletion;
  if (!Create(attributes.width, attributes.height)) {
    Close();
    return false;
  }
  return true;
}

void XShmPresenter::Close() {
  if (display_ == nullptr) return;
  Destroy();
  if (gc_ != nullptr) XFreeGC(display_, gc_);
  gc_ = nullptr;
  display_ = nullptr;
}

bool XShmPresenter::Create(int width, int height) {
  image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                           &segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image_ == nullptr) return false;
  if (image_->bits_per_pixel != 32) {
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  // Sized by the image's own row length: 640x480 at 32 bits takes at least 2560 * 480 = 1,228,800
  // bytes.
  segment_.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
  void* memory =
      segment_.shmid >= 0 ? shmat(segment_.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (memory == reinterpret_cast<void*>(-1)) {
    if (segment_.shmid >= 0) shmctl(segment_.shmid, IPC_RMID, nullptr);
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  segment_.shmaddr = image_->data = static_cast<char*>(memory);
  segment_.readOnly = False;
  AttachFailed = false;
  XErrorHandler previous = XSetErrorHandler(OnAttachError);
  XShmAttach(display_, &segment_);
  // XShmAttach gets no reply, so a refusal shows up only once the sync has run, which must be
  // before the old handler returns.
  XSync(display_, False);
  XSetErrorHandler(previous);
  // Attached (or not): the segment goes when both sides have let go of it.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  if (AttachFailed) {
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    return false;
  }
  busy_ = false;
  return true;
}

void XShmPresenter::Destroy() {
  if (image_ == nullptr) return;
  AwaitRead();
  XShmDetach(display_, &segment_);
  XSync(display_, False);
  shmdt(segment_.shmaddr);
  image_->data = nullptr;
  XDestroyImage(image_);
  image_ = nullptr;
}

bool XShmPresenter::TakeCompletions() {
  if (display_ == nullptr) return false;
  bool taken = false;
  XEvent event;
  while (XCheckTypedEvent(display_, completion_type_, &event)) taken = TakeEvent(event);
  return taken;
}

// The server handles requests in order: once it answers a sync, it has read the image.
void XShmPresenter::AwaitRead() {
  if (!busy_) return;
  TakeCompletions();
  // The completion stays queued after this; TakeEvent sorts it out by serial.
  if (busy_) XSync(display_, False);
  busy_ = false;
}

// Null means no image could be made. A fresh image holds no earlier picture, so the caller must
// paint the bars too.
uint8_t* XShmPresenter::Begin(int width, int height, int& pitch, bool& fresh) {
  fresh = false;
  if (image_ != nullptr && (image_->width != width || image_->height != height)) Destroy();
  if (image_ == nullptr) {
    if (!Create(width, height)) return nullptr;
    fresh = true;
  }
  AwaitRead();
  pitch = image_->bytes_per_line;
  return reinterpret_cast<uint8_t*>(image_->data);
}

void XShmPresenter::End() {
  // Read before the put, this is the serial the put will carry. If it is 500, a completion with
  // serial 480 leaves busy_ set and one with 500 clears it.
  put_serial_ = NextRequest(display_);
  XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(image_->width),
               static_cast<unsigned>(image_->height), True);
  XFlush(display_);
  busy_ = true;
}

bool XShmPresenter::TakeEvent(const XEvent& event) {
  if (display_ == nullptr || event.type != completion_type_) return false;
  // A completion of an earlier image, already waited for, changes nothing.
  if (event.xany.serial >= put_serial_) busy_ = false;
  return true;
}
