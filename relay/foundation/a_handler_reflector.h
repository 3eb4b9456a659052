// AHandlerReflector<T>: lets any reference-counted T receive messages without deriving
// from AHandler. It holds T weakly and forwards each message to T's own
// onMessageReceived(const sp<AMessage>&) while T lives; once T is gone, messages are
// dropped. Typical owner: keeps sp<ALooper> and sp<AHandlerReflector<Owner>>, registers
// the reflector, posts with the reflector's id as target, and on destruction
// unregisters the id and stops the looper.
#pragma once

#include "relay/foundation/a_handler.h"

namespace mirado {

template <class T>
struct AHandlerReflector : public AHandler {
    explicit AHandlerReflector(T* target) : mTarget(target) {}

  protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<T> target = mTarget.toStrong();
        if (target) target->onMessageReceived(msg);
    }

  private:
    WeakPtr<T> mTarget;
};

}  // namespace mirado
