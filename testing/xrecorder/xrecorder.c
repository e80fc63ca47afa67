/* A test X client: one window over the whole screen with the keyboard focus, printing each
 * key, button and motion event and the text a key gives, one line each:
 *   key 38 down | key 38 up | text <utf-8> | button 1 down | motion <x> <y> <state>
 * "ready" once the window is mapped and focused. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <locale.h>
#include <stdio.h>

int main(void) {
  setlocale(LC_ALL, "C.UTF-8");
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  int s = DefaultScreen(d);
  XSetWindowAttributes a = {0};
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, s), 0, 0, DisplayWidth(d, s), DisplayHeight(d, s), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XIM im = XOpenIM(d, NULL, NULL, NULL);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w, NULL) : NULL;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    switch (ev.type) {
      case MapNotify:
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        printf("ready\n");
        break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        printf("key %u %s\n", ev.xkey.keycode, ev.type == KeyPress ? "down" : "up");
        if (ev.type == KeyPress) {
          char buf[64];
          KeySym sym;
          Status st;
          int n = ic ? Xutf8LookupString(ic, &ev.xkey, buf, sizeof buf - 1, &sym, &st)
                     : XLookupString(&ev.xkey, buf, sizeof buf - 1, &sym, NULL);
          if (n > 0) {
            buf[n] = 0;
            printf("text %s\n", buf);
          }
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        printf("button %u %s\n", ev.xbutton.button, ev.type == ButtonPress ? "down" : "up");
        break;
      case MotionNotify:
        printf("motion %d %d %u\n", ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.state);
        break;
    }
    fflush(stdout);
  }
}
