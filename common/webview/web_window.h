// A small native window that shows one web page, for the updater and the
// about window. Backends: WebKitGTK (webkit_window.h) and a recording one
// that tests drive (recording_window.h).
//
// A program makes one window on its main thread, sets its title and fixed
// size, navigates it, binds the page functions it offers and runs it until
// terminate() or the close button ends the run; destroying the object
// destroys the window. A bound function becomes a global function of the
// page that returns a promise; the binding gets a call id and the call's
// arguments and settles the promise later, from any thread, with answer().
//
// Only a page of the trusted origin may call: a call from any other page
// (the view followed a link elsewhere) is refused without reaching the
// binding, and its promise is rejected.
//
// Threads: everything but answer(), dispatch() and terminate() belongs to
// the main thread (the one that made the window). Bindings run on the main
// thread.
#pragma once

#include <functional>
#include <string>

namespace brevalt {

struct WebWindowOptions {
    // The page inspector; the programs turn it on in debug builds only
    // (webInspectorAllowed()).
    bool inspector = false;
    // "https://host[:port]" of the pages that may call bound functions; empty:
    // no page may.
    std::string trustedOrigin;
};

// True in debug builds, where the page inspector may be opened.
bool webInspectorAllowed();

// True when a page at `pageAddress` may call the bindings of a window that
// trusts `trustedOrigin`.
bool isTrustedPage(const std::string& pageAddress, const std::string& trustedOrigin);

class WebWindow {
  public:
    // callId: what answer() needs; argumentsJson: the call's arguments as a
    // JSON array.
    using Binding =
        std::function<void(const std::string& callId, const std::string& argumentsJson)>;

    virtual ~WebWindow() = default;

    virtual void setTitle(const std::string& title) = 0;
    // width by height points, not resizable.
    virtual void setFixedSize(int width, int height) = 0;
    virtual void navigate(const std::string& address) = 0;
    // Makes `name` a page function from the next page load on. False when the
    // name is taken or not a plain identifier.
    virtual bool bind(const std::string& name, Binding binding) = 0;

    // Settles the promise of call `callId`: resolved with `resultJson` (a JSON
    // value) when ok, else rejected with it. Any thread; a call answered twice
    // or after the window went is ignored.
    virtual void answer(const std::string& callId, bool ok, const std::string& resultJson) = 0;
    // Runs `task` on the main thread, inside run(). Any thread.
    virtual void dispatch(std::function<void()> task) = 0;
    // Ends run() (soon, on the main thread). Any thread.
    virtual void terminate() = 0;

    // Shows the window and runs the main thread's loop until terminate() or
    // the close button.
    virtual void run() = 0;
};

}  // namespace brevalt
