// The launcher's steps: the bundle's main program marks the user's locale
// once, ends a media server left from an earlier run, asks the web service
// for the current version, runs the updater for any other one (older ones
// too) and then runs the agent and waits for it.
//
// Every request to the web service has its time-outs
// (BREVALT_LAUNCHER_TIMEOUT_MS), so a stalled service delays the agent's
// start by that much at most. What the service answers is checked before it
// reaches a command line: the version must be a short printable word
// (isVersionArgument) and the address an archive address
// (common/web_service.h); neither can hold a blank, so each is one argument
// of ota.
//
// Plain functions for the main thread of the launcher; the working folder
// is the resources folder. Failures are logged and the run goes on.
#pragma once

#include <string>

namespace brevalt {

struct AgentVersion {
    std::string version;
    std::string os;
    std::string url;
};

// False only when asking for the path's status fails because nothing is
// there.
bool exists(const std::string& path);

// True for a two-letter locale code with an optional two-letter region
// ("de", "es-eu", "pt-BR").
bool isLocaleCode(const std::string& code);

// The locale probe: asks for the terms page without following its redirect
// and stores the locale code of the redirect's address in ./local.
void markLocal();

// The version query; fills `agver` when the answer parses, else leaves it.
// Returns the answer's archive address (empty on failure).
std::string newVersion(AgentVersion& agver);

// The whole run; the exit status of the launcher.
int runLauncher();

}  // namespace brevalt
