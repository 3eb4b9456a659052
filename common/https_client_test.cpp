// The HTTPS client against sim/web_service.py, which serves with a
// certificate from a CA it made at start.
#include "common/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "common/test_support/temp_folder.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/web_service_sim.h"

namespace brevalt {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// One simulator serves all the tests of the suite, and SetUp points BREVALT_CA_FILE at its CA
// before each test. As its request counts may include earlier tests, a test compares a count taken
// before its requests with one taken after.
class HttpsClientTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        sim_ = new WebServiceSim(folder_->path());
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, as the simulator was given the folder's path.
        delete sim_;
        delete folder_;
    }
    void SetUp() override {
        ASSERT_TRUE(sim_->ok());
        trust(sim_->caFile().c_str());
    }

    void trust(const char* caFile) {
        // Destroys the old guard first. A plain assignment would build the new one and only then
        // destroy the old one, whose clean-up would come last.
        caFile_.reset();
        caFile_ = std::make_unique<ScopedEnv>("BREVALT_CA_FILE", caFile);
    }

    static std::string url(const std::string& path) { return WebServiceSim::httpsBase() + path; }

    static TempFolder* folder_;
    static WebServiceSim* sim_;
    std::unique_ptr<ScopedEnv> caFile_;
};

TempFolder* HttpsClientTest::folder_ = nullptr;
WebServiceSim* HttpsClientTest::sim_ = nullptr;

TEST_F(HttpsClientTest, GetReadsTheBodyOfATrustedServer) {
    HttpsReply reply = httpsGet(url("/bytes/5"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "xxxxx");
    EXPECT_TRUE(reply.success());

    // The certificate must hold for the host name localhost too.
    HttpsReply byName = httpsGet("https://localhost:44301/bytes/2");
    ASSERT_TRUE(byName.ok) << byName.error;
    EXPECT_EQ(byName.body, "xx");
}

TEST_F(HttpsClientTest, AnErrorStatusIsAReplyButNoSuccess) {
    for (long status : {404L, 500L, 503L}) {
        HttpsReply reply = httpsGet(url("/status/" + std::to_string(status)));
        // perform does not ask libcurl to fail on error statuses, so a 404 is a whole reply and
        // only success() tells it apart.
        EXPECT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.status, status);
        EXPECT_FALSE(reply.success());
    }
}

TEST_F(HttpsClientTest, CertificateChecksCannotBeAvoided) {
    // Without the test CA the system's trust store does not know the server.
    trust(nullptr);
    HttpsReply untrusted = httpsGet(url("/bytes/1"));
    EXPECT_FALSE(untrusted.ok);
    // The TLS handshake fails before any HTTP reply, so there is no status.
    EXPECT_EQ(untrusted.status, 0);
    EXPECT_FALSE(untrusted.error.empty());

    // A trusted certificate that names another host.
    trust(sim_->caFile().c_str());
    HttpsReply wrongName = httpsGet("https://127.0.0.2:44301/bytes/1");
    EXPECT_FALSE(wrongName.ok);
    EXPECT_FALSE(wrongName.error.empty());

    // A CA file that does not exist trusts nothing.
    trust((*folder_ / "missing.pem").c_str());
    EXPECT_FALSE(httpsGet(url("/bytes/1")).ok);
}

TEST_F(HttpsClientTest, OnlyHttpsAddressesAreRequested) {
    // A failed reply alone would not show that the plain-http port was left alone; an unchanged
    // count does.
    const std::string before = sim_->command("count http");
    for (const std::string& address :
         {WebServiceSim::httpBase() + "/", std::string("ftp://127.0.0.1:44302/"),
          std::string("file:///etc/hostname")}) {
        HttpsReply reply = httpsGet(address);
        EXPECT_FALSE(reply.ok) << address;
        EXPECT_FALSE(reply.error.empty());
    }
    EXPECT_EQ(sim_->command("count http"), before);
}

TEST_F(HttpsClientTest, RedirectsAreFollowedOnlyToHttps) {
    HttpsReply toHttps = httpsGet(url("/redirect?to=/bytes/3"));
    ASSERT_TRUE(toHttps.ok) << toHttps.error;
    EXPECT_EQ(toHttps.status, 200);
    EXPECT_EQ(toHttps.body, "xxx");

    const std::string before = sim_->command("count http");
    // The first hop is https and works; the redirect's target is refused through
    // CURLOPT_REDIR_PROTOCOLS_STR.
    HttpsReply toHttp = httpsGet(url("/redirect?to=" + WebServiceSim::httpBase() + "/"));
    EXPECT_FALSE(toHttp.ok);
    EXPECT_FALSE(toHttp.success());
    EXPECT_EQ(sim_->command("count http"), before) << "the plain-http target was reached";

    // A loop ends after a bounded number of hops.
    HttpsReply loop = httpsGet(url("/loop"));
    // kMaxRedirects lets five hops through; the sixth redirect ends the request with an error.
    EXPECT_FALSE(loop.ok);
}

TEST_F(HttpsClientTest, RefusedRedirectsComeBackAsTheyAre) {
    HttpsOptions options;
    options.followRedirects = false;
    // The http target is no obstacle here, since nothing is requested from it; perform only copies
    // the address into location.
    HttpsReply reply = httpsGet(url("/redirect?to=" + WebServiceSim::httpBase() + "/x"), options);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location, WebServiceSim::httpBase() + "/x");
    EXPECT_FALSE(reply.success());
}

TEST_F(HttpsClientTest, ABodyAboveTheCapFailsTheRequest) {
    HttpsOptions options;
    options.maxBodyBytes = 1000;
    // A body exactly at the cap passes, because onBody refuses only a piece that would go beyond
    // it.
    HttpsReply atCap = httpsGet(url("/bytes/1000"), options);
    ASSERT_TRUE(atCap.ok) << atCap.error;
    EXPECT_EQ(atCap.body.size(), 1000u);

    HttpsReply above = httpsGet(url("/bytes/300000"), options);
    EXPECT_FALSE(above.ok);
    EXPECT_TRUE(above.body.empty());
    // The text is the same whether libcurl refuses a declared length or onBody stops the transfer.
    EXPECT_THAT(above.error, HasSubstr("larger than 1000"));
}

TEST_F(HttpsClientTest, AStalledServerEndsInTheTotalTimeOut) {
    HttpsOptions options;
    options.totalTimeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    HttpsReply reply = httpsGet(url("/stall"), options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.ok);
    EXPECT_FALSE(reply.error.empty());
    // Generous for a slow machine, yet far below the default total of 60 s, so an ignored
    // totalTimeout would show.
    EXPECT_LT(took, 10s);
}

TEST_F(HttpsClientTest, ARefusedConnectionFailsAtOnce) {
    // Relies on nothing listening on port 1 of the loopback address.
    HttpsReply reply = httpsGet("https://127.0.0.1:1/");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status, 0);
    EXPECT_FALSE(reply.error.empty());
}

TEST_F(HttpsClientTest, PutSendsTheFileChunkedWithoutContentType) {
    TempFolder files;
    const std::string body(100000, 'b');
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before httpsPutFile opens it.
    std::ofstream(files / "body.bin", std::ios::binary) << body;
    HttpsReply reply = httpsPutFile(url("/echo"), files / "body.bin");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("\"length\": 100000"));
    EXPECT_THAT(reply.body, HasSubstr("\"chunked\": true"));
    EXPECT_THAT(reply.body, HasSubstr("\"content_type\": null"));
    // Together with chunked, the null length shows that perform declared no size to libcurl.
    EXPECT_THAT(reply.body, HasSubstr("\"content_length\": null"));
}

TEST_F(HttpsClientTest, PutOfAMissingFileSendsNothing) {
    const std::string before = sim_->command("count store");
    TempFolder files;
    HttpsReply reply = httpsPutFile(url("/brevalt-log/x.tgz"), files / "missing");
    EXPECT_FALSE(reply.ok);
    // The error text contains the path, whose last part is "missing".
    EXPECT_THAT(reply.error, HasSubstr("missing"));
    EXPECT_EQ(sim_->command("count store"), before);
}

TEST_F(HttpsClientTest, GetToFileWritesTheBody) {
    TempFolder files;
    HttpsReply reply = httpsGetToFile(url("/bytes/70000"), files / "out");
    ASSERT_TRUE(reply.ok) << reply.error;
    // The bytes went through the sink to the file, and httpsGetToFile does not fill body.
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(readFile(files / "out"), std::string(70000, 'x'));

    HttpsOptions small;
    small.maxBodyBytes = 10;
    EXPECT_FALSE(httpsGetToFile(url("/bytes/70000"), files / "out", small).ok);
    // O_CREAT makes the file but no folders, so open fails and no request is sent.
    EXPECT_FALSE(httpsGetToFile(url("/bytes/1"), files / "no/such/folder/out").ok);
}

}  // namespace
}  // namespace brevalt
