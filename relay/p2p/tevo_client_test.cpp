// The client interface as an application uses it: the manager, its client
// with a real service (no servers configured, LAN search on loopback), and
// the notification adapter.
#include "relay/p2p/tevo_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/test_support/scoped_env.h"
#include "relay/net/print_flag.h"
#include "relay/p2p/tevo_service.h"
#include "relay/p2p/tevo_service_listener.h"

using brevalt::ScopedEnv;
using testing::HasSubstr;
using testing::Not;
using testing::StrEq;
using testing::StrictMock;

namespace {

// Used through StrictMock, so a callback without a matching EXPECT_CALL fails the test; the tests
// rely on this to prove that something is not reported.
class MockStatus : public DeviceStatusChangedListener {
  public:
    MOCK_METHOD(void, onChanged, (const char*, int), (override));
    MOCK_METHOD(void, onDevFunList, (const char*, const char*), (override));
    MOCK_METHOD(void, onDevNewLbs, (const char*, int), (override));
    MOCK_METHOD(void, onDevVersion, (const char*), (override));
    MOCK_METHOD(void, onDevLbsSvrTime, (const char*), (override));
};

class ClientTest : public testing::Test {
  protected:
    // These members are set before a test body runs and restored only after TearDown, so the
    // manager's service is created and stopped under the same settings.
    ScopedEnv addresses_{"BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1"};
    ScopedEnv lbs_{"BREVALT_LBS_ADDRESS", nullptr};
    ScopedEnv lbsHost_{"BREVALT_LBS_HOST", nullptr};
    ScopedEnv dns_{"BREVALT_DNS_SERVERS", nullptr};
    void TearDown() override { TevoClientMgr::release(); }
};

}  // namespace

TEST_F(ClientTest, StartsAddsCamerasAndKeepsTheFirstListener) {
    TevoClientMgr* manager = TevoClientMgr::getInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(TevoClientMgr::getInstance(), manager);
    TevoClient* client = manager->getTevoClient();
    ASSERT_NE(client, nullptr);
    // second gets no expectations: as a strict mock it fails the test if the refused attachment
    // let any notification through to it.
    StrictMock<MockStatus> first, second;
    EXPECT_EQ(client->init("Demo", "73948261", "u1", 1, 1), 0);
    EXPECT_EQ(client->setOnDeviceStatusChangedListener(&first), 0);
    EXPECT_EQ(client->setOnDeviceStatusChangedListener(&second), 1);
    EXPECT_EQ(client->setStatusAutoUpdate(1), 0);
    EXPECT_EQ(client->start(), 0);
    EXPECT_EQ(client->start(), 1);
    // The same name gives 0 the first time and 1 the second, and the empty name is refused with
    // -1, which covers the three results of addGID.
    EXPECT_EQ(client->addGID("SIMCAM0001"), 0);
    EXPECT_EQ(client->addGID("SIMCAM0001"), 1);
    EXPECT_EQ(client->addGID(""), -1);
    // The first listener stays attached: it hears the service's device states.
    auto* adapter = static_cast<ITevoServiceListener*>(client->service()->getListener().get());
    EXPECT_CALL(first, onChanged(StrEq("SIMCAM0001"), 2));
    adapter->notify(mirado::TEVO_NOTIFY_DEV_STATE, 2, 0, "SIMCAM0001");
    EXPECT_STREQ(TevoClient::getTevoBuildDate(), "2019-04-25 11:06:24");
    EXPECT_STREQ(TevoClient::getTevoCVersion(), "common@4.1.55 #r2");
}

TEST_F(ClientTest, ReleaseGivesANewManagerClientAndService) {
    TevoClientMgr* manager = TevoClientMgr::getInstance();
    TevoClient* client = manager->getTevoClient();
    ASSERT_EQ(client->start(), 0);
    // Holding the old service does two jobs: started() can still be read after the manager is
    // gone, and the old address cannot be reused, so the pointer comparison below really tells two
    // services apart.
    const mirado::sp<mirado::TevoService> service = client->service();
    TevoClientMgr::release();
    EXPECT_FALSE(service->started());
    TevoClient* again = TevoClientMgr::getInstance()->getTevoClient();
    ASSERT_NE(again->service(), nullptr);
    EXPECT_NE(again->service().get(), service.get());
    EXPECT_EQ(again->start(), 0);
}

TEST_F(ClientTest, GetTevoClientIsTheCurrentManagersClient) {
    EXPECT_EQ(TevoClientMgr::getTevoClient(), nullptr);
    TevoClientMgr* manager = TevoClientMgr::getInstance();
    TevoClient* client = TevoClientMgr::getTevoClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(manager->getTevoClient(), client);
    TevoClientMgr::release();
    EXPECT_EQ(TevoClientMgr::getTevoClient(), nullptr);
}

TEST_F(ClientTest, TheFirstInstanceLogsVersionAndBuildDateWhilePrinting) {
    const std::string version = "[TevoClientMgr] TevoCVersion: common@4.1.55 #r2\n";
    const std::string date = "[TevoClientMgr] Build Date: 2019-04-25 11:06:24\n";
    struct Case {
        bool print;
        bool logged;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        enablePrintLog(c.print);
        testing::internal::CaptureStdout();
        TevoClientMgr::getInstance();
        TevoClientMgr::getInstance();  // not the first: no lines again
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        enablePrintLog(true);
        TevoClientMgr::release();
        if (c.logged) {
            EXPECT_EQ(out.find(version), out.rfind(version)) << out;
            EXPECT_THAT(out, HasSubstr(version + date));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("TevoClientMgr"))) << out;
        }
    }
}

TEST_F(ClientTest, EnablePrintLogActsBeforeAnyServiceExists) {
    ASSERT_EQ(mirado::TevoService::getTevoService(), nullptr);
    enablePrintLog(false);
    EXPECT_FALSE(logPrint());
    enablePrintLog(true);
    EXPECT_TRUE(logPrint());
}

TEST_F(ClientTest, ReleasedClientRefusesEverything) {
    TevoClient client(nullptr);
    client.release();
    // The second call must find no service and return; the destructor makes a third at the end of
    // the test.
    client.release();
    EXPECT_EQ(client.start(), -1);
    EXPECT_EQ(client.addGID("SIMCAM0001"), -1);
    StrictMock<MockStatus> status;
    EXPECT_EQ(client.setOnDeviceStatusChangedListener(&status), -1);
}

// Drives the adapter directly, without the fixture, since no service or manager is involved.
TEST(ServiceListener, MapsEachNotificationKind) {
    StrictMock<MockStatus> status;
    mirado::sp<ITevoServiceListener> adapter = new ITevoServiceListener(nullptr);
    adapter->notify(mirado::TEVO_NOTIFY_DEV_STATE, 1, 0, "A");  // none attached: nothing
    adapter->setListener(&status);
    const mirado::TevoFunInfo info{"A", "fun"};
    // The state -2 must arrive unchanged, while the 9 passed beside it below has no place in
    // onChanged.
    EXPECT_CALL(status, onChanged(StrEq("A"), -2));
    EXPECT_CALL(status, onDevFunList(StrEq("A"), StrEq("fun")));
    EXPECT_CALL(status, onDevNewLbs(StrEq("A"), 1));
    EXPECT_CALL(status, onDevVersion(StrEq("A---1.2")));
    EXPECT_CALL(status, onDevLbsSvrTime(StrEq("A---77")));
    adapter->notify(mirado::TEVO_NOTIFY_DEV_STATE, -2, 9, "A");
    adapter->notify(mirado::TEVO_NOTIFY_FUN_INFO, 0, 0, &info);
    adapter->notify(mirado::TEVO_NOTIFY_LBS_OLD_NEW, 1, 0, "A");
    adapter->notify(mirado::TEVO_NOTIFY_DEV_VERSION, 0, 0, "A---1.2");
    adapter->notify(mirado::TEVO_NOTIFY_DEV_LBS_TIME, 0, 0, "A---77");
    // The last two kinds have no expectation, so the strict mock fails if the adapter maps either
    // to a callback.
    adapter->notify(mirado::TEVO_NOTIFY_PUSH_SERVER, 0, 0, "A:1.2.3.4:80");
    adapter->notify(mirado::TEVO_NOTIFY_CLOUD, 0, 0, "{}");
}
