// The about window: the web service's about page for the installed agent
// version, with the page function `terms`, which opens the terms page in
// the user's browser through the system's opener (xdg-open, looked up on
// PATH; its outcome is ignored).
//
// Main thread: the constructor, open() and the window's run(); the page
// function runs there too.
#pragma once

#include <ctime>
#include <string>

#include "common/webview/web_window.h"

namespace brevalt {

// base + "/<locale>/welcome/agent/about/<version>?t=<now>", the version
// escaped for a path element.
std::string aboutPageAddress(const std::string& base, const std::string& locale,
                             const std::string& version, std::time_t now);

// base + "/<locale>/welcome/terms".
std::string termsPageAddress(const std::string& base, const std::string& locale);

class AboutWindow {
  public:
    explicit AboutWindow(WebWindow& window);
    AboutWindow(const AboutWindow&) = delete;
    AboutWindow& operator=(const AboutWindow&) = delete;

    // Title "About Brevalt", 450 by 270 fixed, the about page of the web
    // locale and the installed version, the binding.
    void open();

  private:
    WebWindow& window_;
};

}  // namespace brevalt
