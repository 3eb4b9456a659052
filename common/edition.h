// The edition the bundle is built for, chosen once when it is configured
// (the CMake option BREVALT_EDITION: "Brevalt", the main edition and the
// default, or "Tamero"). Each edition has its own name, agent program,
// installed resources folder and locale probe site; the agent, the launcher,
// ota and about take them from here and from nowhere else.
//
// Constants: callable from any thread.
#pragma once

namespace brevalt {

struct Edition {
    const char* name;  // "Brevalt" or "Tamero"
    // The agent program in the resources folder, as the launcher runs it and
    // the launcher, ota and about read its version: "./BrevaltAgent".
    const char* agentFile;
    // Where the installed macOS bundle keeps its resources and its main
    // program (the login item's target). The Linux build uses the folder
    // of the running program instead.
    const char* installedResources;
    const char* installedMainProgram;
    // The site whose terms page redirect names the user's locale; null: the
    // web service's own.
    const char* localeSite;
};

const Edition& edition();

}  // namespace brevalt
