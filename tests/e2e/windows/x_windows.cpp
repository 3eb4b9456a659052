// brevalt_x_windows: what a user of the X display in $DISPLAY sees of the
// top-level windows, for the window tests under Xvfb (no window manager).
//   brevalt_x_windows list          one line per mapped window: its size
//                                   "WxH", a blank and its title
//   brevalt_x_windows close TITLE   asks each window of that title to close,
//                                   as its close button would (the window
//                                   manager's WM_DELETE_WINDOW message)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string titleOf(Display* display, Window window) {
    XTextProperty property;
    if (!XGetWMName(display, window, &property) || !property.value) return {};
    std::string title(reinterpret_cast<char*>(property.value), property.nitems);
    XFree(property.value);
    return title;
}

void askToClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace

int main(int argc, char** argv) {
    const bool list = argc == 2 && std::strcmp(argv[1], "list") == 0;
    const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
    if (!list && !close) {
        std::fprintf(stderr, "usage: %s list | close TITLE\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    int closed = 0;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable) {
            continue;
        }
        const std::string title = titleOf(display, children[i]);
        if (list) {
            std::printf("%dx%d %s\n", attributes.width, attributes.height, title.c_str());
        } else if (title == argv[2]) {
            askToClose(display, children[i]);
            ++closed;
        }
    }
    if (children) XFree(children);
    XCloseDisplay(display);
    return close && closed == 0 ? 1 : 0;
}
