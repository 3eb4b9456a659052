// Test helper: runs a piece of a test inside a network namespace of its own
// that has no interface up and so no route at all, so an address off the
// machine is refused at once (ENETUNREACH) and nothing ever leaves it.
// The namespace lives on a thread made for the call: sockets opened there
// belong to it, the caller's thread keeps its own. Needs CAP_SYS_ADMIN.
// Any thread may call it; it returns once fn has returned.
#pragma once

#include <functional>

namespace mirado {

// False, with fn not run, when the namespace could not be made.
bool runInEmptyNetworkNamespace(const std::function<void()>& fn);

}  // namespace mirado
