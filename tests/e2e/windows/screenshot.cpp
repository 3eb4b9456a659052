// brevalt_screenshot OUT.png: saves what the X display in $DISPLAY shows
// (its whole root window) as a PNG. For the window tests under Xvfb, which
// has no window manager: every window shows as it is drawn.
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    if (!gdk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                    gdk_window_get_height(root));
    GError* error = nullptr;
    if (!picture || !gdk_pixbuf_save(picture, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "cannot save %s: %s\n", argv[1],
                     error ? error->message : "no picture");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}
