/*
 * Runs the status item of a Linux desktop on the GTK main loop. The constructor prepares signal
 * handling and an icon folder, but the indicator and its menu come into being in finishLaunching,
 * an idle callback that runApplication queues just before gtk_main; until then the setters find
 * null pointers and return. Other threads reach the loop through runOnMain, which queues work
 * under a mutex and waits for its answer. quit ends the loop from within, and endLoop then answers
 * whatever is still queued, so that no caller waits forever.
 */
#include "agent/tray/gtk_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <future>

#include "agent/tray/icon_image.h"
#include "agent/tray/quit_signals.h"
#include "common/log.h"

namespace brevalt::tray {

// One piece of work handed over by another thread, with the promise that thread waits on. It is
// shared between the queue side and the waiting caller, because the caller may wake and leave
// while set_value is still finishing.
struct GtkBackend::Pending {
    std::function<void()> work;
    std::promise<bool> done;
};

// Keeps the GTK, WebKit and indicator types out of the header. The null members double as state:
// no indicator or menu means launching is not finished, no window means none was configured.
// Entries of items are never removed, so a number keeps its widget once added.
struct GtkBackend::Native {
    GtkWidget* window = nullptr;
    GtkWidget* webView = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::map<std::uint32_t, GtkWidget*> items;
    std::string iconFolder;
    std::string iconName;
    GDBusConnection* bus = nullptr;
};

namespace {

// The indicator asks for the session bus on its own and stays invisible,
// without a word, when that fails. Taking the shared connection first says
// why, and rides out a bus that is slow to take a new client; the indicator
// then gets this same connection. The reference is held for the backend's
// life, since the shared connection lasts only while someone holds it.
GDBusConnection* connectSessionBus() {
    // The pause comes only between attempts, so three failures cost two sleeps of 200 ms, 400 ms
    // in all, on top of the calls themselves.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus != nullptr) return bus;
        Errorf("tray: no session bus (attempt %d of %d): %s", attempt, kAttempts,
               error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        if (attempt == kAttempts) return nullptr;
        g_usleep(200 * 1000);
    }
}

// The user data of one menu item's "activate" handler. It points at the delegate's function
// instead of copying it, so a click uses whatever registerDelegate has stored by then.
struct Activation {
    GtkBackend* backend;
    std::function<void(std::uint32_t)>* selected;
    std::uint32_t id;
};

void onActivate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (*activation->selected) (*activation->selected)(activation->id);
}

void freeActivation(gpointer data, GClosure*) {
    delete static_cast<Activation*>(data);
}

// A name for the image's PNG that changes with its bytes: the panel caches
// icons by name.
std::string iconName(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 1469598103934665603ULL;
    // Unsigned arithmetic wraps at 64 bits, which is what the mixing relies on. Equal bytes give
    // an equal name, and setIcon uses that to reuse a PNG already written.
    for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
    // The prefix takes 8 characters and the padded hash 16, so 24 and the terminating null fit
    // easily.
    char text[40];
    g_snprintf(text, sizeof text, "brevalt-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The image of the icon-file bytes, null when they are not an icon file.
GdkPixbuf* pixbufFromIconFile(const std::vector<std::uint8_t>& iconFile) {
    const auto image = decodeIconFile(iconFile);
    if (!image) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image->width, image->height);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // Copied row by row because the pixbuf sets its own row length, which need not equal width *
    // 4. In an image 16 pixels wide, row 2 starts at byte 128 of the source but at 2 * stride in
    // the pixbuf. The caller owns the returned reference.
    for (int y = 0; y < image->height; ++y) {
        std::copy_n(image->rgba.data() + static_cast<size_t>(y * image->width * 4),
                    image->width * 4, pixels + static_cast<ptrdiff_t>(y) * stride);
    }
    return pixbuf;
}

constexpr guint kWindowLoadTimeoutSeconds = 5;
constexpr int kItemImageSize = 16;

}  // namespace

bool GtkBackend::canStart() {
    // Unlike gtk_init, the check variant reports a failure instead of ending the program, which
    // leaves the caller free to choose another backend.
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

GtkBackend::GtkBackend(bool quitOnSignals)
    : mainThread_(std::this_thread::get_id()),
      quitOnSignals_(quitOnSignals),
      native_(std::make_unique<Native>()) {
    if (quitOnSignals_) watchQuitSignals([this] { quit(); });
    const char* runtime = g_get_user_runtime_dir();
    std::string pattern =
        std::string(runtime != nullptr ? runtime : "/tmp") + "/brevalt-tray-XXXXXX";
    // The call replaces the X's inside pattern, so pattern holds the real folder name only after
    // it succeeds. On failure iconFolder stays empty and setIcon does nothing; the rest of the
    // status item still works.
    if (g_mkdtemp_full(pattern.data(), 0700) != nullptr) native_->iconFolder = pattern;
}

GtkBackend::~GtkBackend() {
    // The signal callback holds this object, so it is withdrawn before anything else is torn down.
    if (quitOnSignals_) stopWatchingQuitSignals();
    removeIconFolder();
    g_clear_object(&native_->bus);
}

void GtkBackend::registerDelegate(AppDelegateCalls calls) {
    calls_ = std::move(calls);
}

bool GtkBackend::runOnMain(std::function<void()> work) {
    // On the main thread the work must run at once: queued, it would wait for a loop that cannot
    // turn while this very thread blocks on the answer.
    if (std::this_thread::get_id() == mainThread_) {
        work();
        return true;
    }
    auto pending = std::make_shared<Pending>();
    pending->work = std::move(work);
    std::future<bool> done = pending->done.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        pending_.push_back(pending);
    }
    // Always queued on the loop: an invoke would run the work, and any work
    // queued before it, on this thread while the loop is not running (before
    // gtk_main starts or just after it ends). Work queued before the loop
    // starts waits for it.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::runPending, this, nullptr);
    // Blocks until runPending answers true or endLoop answers false. The main thread must not be
    // waiting for the calling thread meanwhile, or neither moves on.
    return done.get();
}

int GtkBackend::runPending(void* self) {
    auto* backend = static_cast<GtkBackend*>(self);
    std::shared_ptr<Pending> next;
    {
        // Each queued entry brings its own idle source, and each source takes one entry from the
        // front, so work runs in the order it was queued. An empty queue means endLoop has already
        // answered the entry. The lock is released before the work runs, so other threads can
        // queue more and the work itself may take its time.
        std::lock_guard<std::mutex> lock(backend->mutex_);
        if (backend->pending_.empty()) return G_SOURCE_REMOVE;
        next = backend->pending_.front();
        backend->pending_.pop_front();
    }
    next->work();
    next->done.set_value(true);
    return G_SOURCE_REMOVE;
}

void GtkBackend::endLoop() {
    std::deque<std::shared_ptr<Pending>> left;
    {
        // Setting ended_ and emptying the queue under one lock leaves no gap: a caller of
        // runOnMain either got its entry in before and is answered false below, or sees ended_ and
        // returns false itself. Done in two steps, an entry could slip in between and its caller
        // would wait forever.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        left.swap(pending_);
    }
    for (auto& pending : left) pending->done.set_value(false);
}

void GtkBackend::configureAppWindow(const std::string& title, int width, int height) {
    // A second call keeps the first window with its title and size, yet still enters the loop
    // below. Either way this method returns only when the loop has ended.
    if (native_->window == nullptr) {
        native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(native_->window), title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(native_->window), width, height);
        gtk_window_set_resizable(GTK_WINDOW(native_->window), FALSE);
        gtk_window_set_position(GTK_WINDOW(native_->window), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(native_->window), TRUE);
        native_->webView = webkit_web_view_new();
        gtk_container_add(GTK_CONTAINER(native_->window), native_->webView);
        // Not shown, and no page loaded, until showAppWindow asks.
    }
    runApplication();
}

void GtkBackend::runApplication() {
    // Queued so that launching happens inside the running loop. It has idle priority, lower than
    // the work of runOnMain, so work queued before the loop starts can run while the indicator and
    // menu are still null.
    g_idle_add(
        [](gpointer self) -> gboolean {
            static_cast<GtkBackend*>(self)->finishLaunching();
            return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    endLoop();
    // The program ends without unwinding once this returns: leave no
    // images behind.
    removeIconFolder();
}

void GtkBackend::showAppWindow(const std::string& address) {
    struct Request {
        GtkBackend* backend;
        std::string address;
    };
    // GLib takes a plain function pointer, so the lambda can capture nothing and the address
    // travels in a heap Request. The destroy function given at the end frees it on both return
    // paths.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto* request = static_cast<Request*>(data);
            Native& native = *request->backend->native_;
            if (native.window == nullptr) return G_SOURCE_REMOVE;
            WebKitWebView* view = WEBKIT_WEB_VIEW(native.webView);
            webkit_web_view_load_uri(view, request->address.c_str());
            // A page that has not loaded within the time-out is given up.
            g_timeout_add_seconds(
                kWindowLoadTimeoutSeconds,
                [](gpointer view) -> gboolean {
                    auto* web = WEBKIT_WEB_VIEW(view);
                    if (webkit_web_view_is_loading(web)) webkit_web_view_stop_loading(web);
                    return G_SOURCE_REMOVE;
                },
                view);
            gtk_widget_show_all(native.window);
            gtk_window_present(GTK_WINDOW(native.window));
            return G_SOURCE_REMOVE;
        },
        new Request{this, address}, [](gpointer data) { delete static_cast<Request*>(data); });
}

void GtkBackend::removeIconFolder() {
    // Called when the loop ends and again from the destructor. Clearing the name makes the second
    // call do nothing, and makes a later setIcon return early instead of writing into a folder
    // that is gone. The error_code overload reports failures without throwing, as a destructor
    // needs.
    if (native_->iconFolder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(native_->iconFolder, ignored);
    native_->iconFolder.clear();
}

void GtkBackend::finishLaunching() {
    // A missing bus is logged, not fatal: launching goes on and the delegate is still told.
    if (native_->bus == nullptr) native_->bus = connectSessionBus();
    native_->indicator =
        app_indicator_new("brevalt", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(native_->indicator, "Brevalt");
    if (!native_->iconFolder.empty()) {
        app_indicator_set_icon_theme_path(native_->indicator, native_->iconFolder.c_str());
    }
    native_->menu = gtk_menu_new();
    app_indicator_set_menu(native_->indicator, GTK_MENU(native_->menu));
    app_indicator_set_status(native_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    Info("tray: status item ready");
    // Comes last, because the delegate may fill the menu from here and the setters need the
    // indicator and menu in place.
    if (calls_.didFinishLaunching) calls_.didFinishLaunching();
}

void GtkBackend::quit() {
    // The bridge and a signal may both ask, but willTerminate must run once, and a single
    // gtk_main_quit is enough. The idle callback moves both to the main thread; willTerminate
    // comes first, while the loop has not yet been told to stop.
    std::call_once(quitOnce_, [this] {
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* backend = static_cast<GtkBackend*>(self);
                if (backend->calls_.willTerminate) backend->calls_.willTerminate();
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            this);
    });
}

void GtkBackend::setIcon(const std::vector<std::uint8_t>& iconFile, bool) {
    if (native_->indicator == nullptr || native_->iconFolder.empty()) return;
    const std::string name = iconName(iconFile);
    const std::string path = native_->iconFolder + "/" + name + ".png";
    // The name follows from the bytes, so a file already there holds this image and decoding and
    // writing are skipped. An agent that switches between two icons writes two files, however
    // often it switches.
    if (!std::filesystem::exists(path)) {
        GdkPixbuf* pixbuf = pixbufFromIconFile(iconFile);
        if (pixbuf == nullptr) {
            Error("tray: the status image is not a 32-bit icon file");
            return;
        }
        GError* error = nullptr;
        if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
            Errorf("tray: writing %s: %s", path.c_str(), error != nullptr ? error->message : "");
            g_clear_error(&error);
            g_object_unref(pixbuf);
            return;
        }
        g_object_unref(pixbuf);
    }
    native_->iconName = name;
    // The indicator gets the bare name, without folder or ".png"; it finds the file through the
    // theme path set in finishLaunching.
    app_indicator_set_icon_full(native_->indicator, name.c_str(), "Brevalt");
}

void GtkBackend::setTitle(const std::string& title) {
    if (native_->indicator == nullptr) return;
    app_indicator_set_label(native_->indicator, title.c_str(), "");
}

void GtkBackend::addOrUpdateMenuItem(const NativeMenuItem& item) {
    if (native_->menu == nullptr) return;
    GtkWidget* widget = nullptr;
    // An update changes label, tooltip and sensitivity only. The item keeps its place in the menu,
    // and one that was hidden stays hidden.
    if (auto found = native_->items.find(item.id); found != native_->items.end()) {
        widget = found->second;
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.title.c_str());
    } else {
        GtkWidget* target = native_->menu;
        // A parent gets its submenu when its first child arrives. With parentId 0, or a parent
        // number not in items, the new item goes to the top-level menu, so a parent has to be
        // added before its children.
        if (item.parentId > 0) {
            if (auto parent = native_->items.find(item.parentId); parent != native_->items.end()) {
                GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(parent->second));
                if (submenu == nullptr) {
                    submenu = gtk_menu_new();
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(parent->second), submenu);
                }
                target = submenu;
            }
        }
        // An image item, so that setMenuItemIcon can give it a picture; the
        // panel's menu export reads images only from this kind.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        widget = gtk_image_menu_item_new_with_label(item.title.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_connect_data(widget, "activate", G_CALLBACK(onActivate),
                              new Activation{this, &calls_.menuItemSelected, item.id},
                              freeActivation, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(target), widget);
        // GTK widgets start out hidden, so a new item has to be shown explicitly.
        gtk_widget_show(widget);
        native_->items[item.id] = widget;
    }
    gtk_widget_set_tooltip_text(widget, item.tooltip.empty() ? nullptr : item.tooltip.c_str());
    gtk_widget_set_sensitive(widget, item.disabled ? FALSE : TRUE);
}

// The number is not recorded, so showMenuItem and hideMenuItem never find a separator.
void GtkBackend::addSeparator(std::uint32_t) {
    if (native_->menu == nullptr) return;
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(native_->menu), separator);
    gtk_widget_show(separator);
}

void GtkBackend::showMenuItem(std::uint32_t id) {
    if (auto found = native_->items.find(id); found != native_->items.end()) {
        gtk_widget_show(found->second);
    }
}

}  // namespace brevalt::tray

namespace brevalt::tray {

void GtkBackend::hideMenuItem(std::uint32_t id) {
    if (auto found = native_->items.find(id); found != native_->items.end()) {
        gtk_widget_hide(found->second);
    }
}

void GtkBackend::setTooltip(const std::string& tooltip) {
    if (native_->indicator == nullptr) return;
    app_indicator_set_title(native_->indicator, tooltip.c_str());
}

void GtkBackend::setMenuItemIcon(const std::vector<std::uint8_t>& iconFile, std::uint32_t id) {
    const auto found = native_->items.find(id);
    if (found == native_->items.end()) return;
    GdkPixbuf* pixbuf = pixbufFromIconFile(iconFile);
    if (pixbuf == nullptr) {
        Errorf("tray: the image of item %u is not a 32-bit icon file", id);
        return;
    }
    // Both sides are forced to 16 pixels without keeping proportions: a 32 by 16 image is squeezed
    // to a square.
    GdkPixbuf* sized =
        gdk_pixbuf_scale_simple(pixbuf, kItemImageSize, kItemImageSize, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkImageMenuItem* item = GTK_IMAGE_MENU_ITEM(found->second);
    // The image widget takes its own reference to the pixbuf, so the one held here can be dropped
    // afterwards.
    gtk_image_menu_item_set_image(item, gtk_image_new_from_pixbuf(sized));
    // Without this, the desktop's setting for images in menus could hide the picture.
    gtk_image_menu_item_set_always_show_image(item, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(sized);
}

}  // namespace brevalt::tray
