/*
 * Picks the application's callback by notification kind and passes the texts on uncopied, so they
 * are valid only during that callback.
 */
#include "relay/p2p/tevo_service_listener.h"

void ITevoServiceListener::notify(int what, int value1, int /*value2*/, const void* obj) {
    // Loaded once, so a concurrent setListener(nullptr) cannot come between the null check and the
    // call.
    DeviceStatusChangedListener* listener = listener_.load();
    if (listener == nullptr) return;
    // Not usable for kind 5, where obj points to a TevoFunInfo.
    const auto* text = static_cast<const char*>(obj);
    switch (what) {
        case mirado::TEVO_NOTIFY_DEV_STATE:
            listener->onChanged(text, value1);
            break;
        case mirado::TEVO_NOTIFY_FUN_INFO:
            if (const auto* info = static_cast<const mirado::TevoFunInfo*>(obj)) {
                listener->onDevFunList(info->id, info->text);
            }
            break;
        case mirado::TEVO_NOTIFY_LBS_OLD_NEW:
            listener->onDevNewLbs(text, value1);
            break;
        case mirado::TEVO_NOTIFY_DEV_VERSION:
            listener->onDevVersion(text);
            break;
        case mirado::TEVO_NOTIFY_DEV_LBS_TIME:
            listener->onDevLbsSvrTime(text);
            break;
        // Kinds 2 and 10 end here.
        default:
            break;
    }
}
