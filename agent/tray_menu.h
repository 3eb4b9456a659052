// The tray menu: Start and Stop of the local media server (and with it the
// control interface's service), About, Help and Exit.
//
// onReady() is the bridge's ready callback: it runs once, on a task of its
// own, after the application has finished launching. It sets the image and
// the title, builds the menu in the menu locale (menu_texts.h) and starts
// the menu loop on a task of its own. The loop acts on one click at a time;
// a click made while it is busy with an earlier one is dropped:
//   Stop   runs "killall brrtmpsrv" and waits, disables Stop, enables
//          Start, clears serviceStart, shows StopIcon
//   Start  starts the media server in the background, enables Stop,
//          disables Start, sets serviceStart (and the image that follows)
//   About  starts ./about in the background
//   Help   opens the support page of the web locale with the system's
//          opener (xdg-open here, open on macOS); its outcome is ignored
//   Exit   asks the application to quit (once)
// Relays are never touched.
#pragma once

#include <string>

namespace brevalt {

void onReady();

// The support page: the web service's base followed by
// "/<locale>/welcome/support".
std::string helpPageAddress(const std::string& webLocale);

}  // namespace brevalt
