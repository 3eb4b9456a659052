// The WebKitGTK backend of WebWindow (web_window.h).
//
// createWebKitWindow initialises GTK on the calling thread, which becomes
// the window's main thread; it returns null when there is no display to
// open (the caller logs and ends). Page calls travel as messages of the
// "brevalt" script handler; answers are evaluated in the page.
#pragma once

#include <memory>

#include "common/webview/web_window.h"

namespace brevalt {

std::unique_ptr<WebWindow> createWebKitWindow(const WebWindowOptions& options);

}  // namespace brevalt
