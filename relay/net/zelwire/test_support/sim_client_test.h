// Fixture base of the client tests that run a client against a simulator:
// the clock the client threads read, the simulator process, and the order of
// the tear-down (client stopped before the clock is restored, then the
// simulator's count of malformed client messages checked). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "relay/foundation/clock.h"
#include "relay/net/zelwire/test_support/sim_process.h"

namespace mirado {

template <class Client>
class SimClientTest : public ::testing::Test {
  protected:
    // How the client's threads are ended; called from TearDown.
    virtual void stopClient(Client& client) = 0;

    // The client threads read the clock: it is restored only after they stopped.
    void useScaledClock(int64_t factor) {
        clock_ = std::make_unique<ScaledClock>(factor);
        scopedClock_ = std::make_unique<ScopedClock>(clock_.get());
    }
    // A clock that moves only when the test moves it.
    ManualClock& useManualClock() {
        manualClock_ = std::make_unique<ManualClock>();
        scopedClock_ = std::make_unique<ScopedClock>(manualClock_.get());
        return *manualClock_;
    }
    void TearDown() override {
        if (client_) stopClient(*client_);
        client_.reset();
        scopedClock_.reset();
        clock_.reset();
        manualClock_.reset();
        // Every message the client sent had the layout the simulator expects.
        std::string malformed = sim_.command("malformed");
        if (!malformed.empty()) {
            EXPECT_EQ(malformed, "0");
        }
        sim_.stop();
    }

    std::unique_ptr<ScaledClock> clock_;
    std::unique_ptr<ManualClock> manualClock_;
    std::unique_ptr<ScopedClock> scopedClock_;
    SimProcess sim_;
    std::unique_ptr<Client> client_;
};

}  // namespace mirado
