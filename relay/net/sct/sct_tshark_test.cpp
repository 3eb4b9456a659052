// Sessions between our client and the independent peer, captured on the
// loopback and decoded by tshark's UDT dissector: every datagram decodes
// without a malformed mark, the handshake carries what we sent, and a close
// through loss keeps the protocol running until the last ACK.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/test_support/child_program.h"
#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/json_field.h"
#include "relay/net/sct/test_support/lossy_udp_proxy.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

using namespace std::chrono_literals;

using brevalt::ChildProgram;

std::vector<std::vector<std::string>> Rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream split(line);
        while (std::getline(split, cell, '\t')) cells.push_back(cell);
        if (line.back() == '\t') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// A capture on the loopback of the UDP traffic `filter` selects, running
// until Stop(); the file sits in a fresh temporary folder.
struct Capture {
    ChildProgram tshark;
    std::string folder, file;

    bool Start(const std::string& filter) {
        char dirTemplate[] = "/tmp/sct_tshark_XXXXXX";
        if (!mkdtemp(dirTemplate)) return false;
        folder = dirTemplate;
        file = folder + "/session.pcapng";
        if (!tshark.start({"tshark", "-i", "lo", "-w", file, "-f", filter},
                          brevalt::ChildOptions().withStderr()))
            return false;
        if (!tshark.waitForLine("Capture started", 20000ms)) return false;
        // tshark says no more once it starts: its capture is given a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
    void Stop() {
        // The last frames are given time to reach the file; tshark offers
        // no sign that it has written them.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tshark.signal(SIGINT);
        tshark.wait(10000ms);
    }
    // One row of the named fields per frame, decoded as UDT on `port`.
    std::vector<std::vector<std::string>> Fields(int port, const std::vector<std::string>& names) {
        std::vector<std::string> argv = {"tshark", "-r", file, "-d",
                                         "udp.port==" + std::to_string(port) + ",udt",
                                         "-T", "fields", "-E", "occurrence=f"};
        for (const std::string& n : names) {
            argv.push_back("-e");
            argv.push_back(n);
        }
        int status = -1;
        std::string text = brevalt::runCommand(argv, &status);
        if (status != 0) return {};
        return Rows(text);
    }
};

TEST(SctTsharkTest, EveryDatagramOfASessionDecodesAsUdt) {
    setenv("BREVALT_SCT_KEEPALIVE_MS", "300", 1);
    startup();
    ChildProgram peer;
    ASSERT_TRUE(peer.start({"python3", SCT_UDT_PEER, "--echo", "--send-sizes", "1,1342,1343,65536",
                            "--keepalive", "0.3"}));
    std::string line;
    ASSERT_TRUE(peer.waitForLine("\"listening\"", 10000ms, &line));
    int64_t port = 0;
    sct_test::JsonInt(line, "port", &port);
    ASSERT_GT(port, 0);

    Capture capture;
    ASSERT_TRUE(capture.Start("udp port " + std::to_string(port)));

    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", static_cast<int>(port), 10000), 1);
    SCTCounters mine;
    ASSERT_EQ(SCTTestGetCounters(client.id, &mine), 1);
    ASSERT_TRUE(peer.waitForLine("\"connected\"", 5000ms, &line));
    int64_t cookie = 0, peerId = 0;
    sct_test::JsonInt(line, "cookie", &cookie);
    sct_test::JsonInt(line, "my_id", &peerId);
    const std::vector<size_t> sizes = {1, 1342, 1343, 65536};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> m = sct_test::Pattern(i, sizes[i]);
        ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), static_cast<int>(m.size()), 10000),
                  static_cast<int>(m.size()));
    }
    for (size_t i = 0; i < 2 * sizes.size(); ++i)
        ASSERT_FALSE(sct_test::RecvMessage(client.id, 10000).empty());
    // Keep-alives and ACKs on the wire, on the real peer's own 0.3 s timer,
    // which reports nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int clientId = client.id;
    sct_test::CloseEnd(client);
    ASSERT_TRUE(peer.waitForLine("\"shutdown\"", 5000ms));
    capture.Stop();
    cleanup();

    std::vector<std::vector<std::string>> rows = capture.Fields(
        static_cast<int>(port),
        {"frame.number", "_ws.malformed", "udt.iscontrol", "udt.type", "udt.id", "udt.hs.version",
         "udt.hs.type", "udt.hs.isn", "udt.hs.mtu", "udt.hs.flow_window", "udt.hs.reqtype",
         "udt.hs.id", "udt.hs.cookie", "udt.hs.peerip", "udp.srcport"});
    ASSERT_GT(rows.size(), 60u);
    std::map<std::string, int> types;
    int firstRequests = 0, secondRequests = 0;
    for (const auto& r : rows) {
        ASSERT_GE(r.size(), 15u) << "frame " << r[0];
        EXPECT_EQ(r[1], "") << "malformed frame " << r[0];
        EXPECT_NE(r[2], "") << "frame " << r[0] << " not decoded as UDT";
        bool control = r[2] == "1";
        long long type = r[3].empty() ? -1 : std::stoll(r[3], nullptr, 0);
        ++types[control ? "ctrl" + std::to_string(type) : "data"];
        bool fromUs = r[14] != std::to_string(port);
        if (!control || type != 0 || r[5].empty() || !fromUs) continue;
        // Our requests: version 4, stream type, our ISN, MSS, window 1000, our id.
        EXPECT_EQ(r[5], "4");
        EXPECT_EQ(r[6], "1");
        EXPECT_EQ(std::stoll(r[7], nullptr, 0), mine.isn);
        EXPECT_EQ(r[8], "1386");
        EXPECT_EQ(r[9], "1000");
        EXPECT_EQ(std::stoll(r[11], nullptr, 0), clientId);
        EXPECT_EQ(r[13].substr(0, 8), "0100007f");  // 127.0.0.1, first byte lowest
        if (r[10] == "1") {
            ++firstRequests;
            EXPECT_EQ(std::stoll(r[12], nullptr, 0), 0);
        } else {
            ++secondRequests;
            EXPECT_EQ(r[10], "-1");
            EXPECT_EQ(std::stoll(r[12], nullptr, 0), cookie);
        }
    }
    EXPECT_GE(firstRequests, 1);
    EXPECT_GE(secondRequests, 1);
    EXPECT_GT(types["data"], 100);
    EXPECT_GT(types["ctrl2"], 0) << "ACK";
    EXPECT_GT(types["ctrl6"], 0) << "ACK2";
    EXPECT_GT(types["ctrl1"], 0) << "keep-alive";
    EXPECT_GE(types["ctrl5"], 3) << "shutdown";

    int status = -1;
    std::string verbose = brevalt::runCommand(
        {"tshark", "-r", capture.file, "-d", "udp.port==" + std::to_string(port) + ",udt", "-V"},
        &status);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    EXPECT_NE(verbose.find("UDT Protocol"), std::string::npos);
    if (!HasFailure()) std::filesystem::remove_all(capture.folder);
    (void)peerId;
}

// As the dissector reads our side of a close through 10% data loss: the
// closing socket resends, answers ACKs with ACK2s, and its first shutdown
// leaves only after an ACK that covers every data packet it sent.
TEST(SctTsharkTest, AClosedSocketShutsDownOnlyAfterTheLastAck) {
    startup();
    ChildProgram peer;
    ASSERT_TRUE(peer.start({"python3", SCT_UDT_PEER, "--keepalive", "0.3"}));
    std::string line;
    ASSERT_TRUE(peer.waitForLine("\"listening\"", 10000ms, &line));
    int64_t port = 0;
    sct_test::JsonInt(line, "port", &port);
    ASSERT_GT(port, 0);
    sct_test::ImpairOptions impair;
    impair.drop = 0.10;
    impair.dropOnlyDataToServer = true;
    impair.seed = 21;
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(static_cast<uint16_t>(port), impair));
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_GT(client.id, 0);
    const int ourPort = client.port;
    Capture capture;
    ASSERT_TRUE(capture.Start("udp port " + std::to_string(ourPort)));

    SCTTestSetNextIsn(1000);  // far from the wrap, so numbers compare plainly
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 10000), 1);
    std::vector<uint8_t> m(300000, 0x5A);
    ASSERT_EQ(SCTSend(client.id, m.data(), 300000), 300000);
    int udp = client.udp;
    ASSERT_TRUE(SCTClose(&client.id));
    ASSERT_TRUE(peer.waitForLine("\"message\"", 30000ms, &line));
    ASSERT_TRUE(peer.waitForLine("\"shutdown\"", 30000ms));
    capture.Stop();
    proxy.Stop();
    close(udp);
    cleanup();

    std::vector<std::vector<std::string>> rows =
        capture.Fields(ourPort, {"frame.number", "udt.iscontrol", "udt.type", "udt.seqno",
                                 "udt.ack_seqno", "udp.srcport"});
    ASSERT_GT(rows.size(), 224u);
    std::map<long long, int> sends;  // data sequence number -> times sent
    long long highestData = -1, lastAck = -1, ackAtShutdown = -1;
    int ack2s = 0;
    bool shutdownSeen = false;
    for (const auto& r : rows) {
        ASSERT_GE(r.size(), 6u) << "frame " << r[0];
        bool fromUs = r[5] == std::to_string(ourPort);
        bool control = r[1] == "1";
        long long type = r[2].empty() ? -1 : std::stoll(r[2], nullptr, 0);
        if (fromUs && !control && !r[3].empty()) {
            EXPECT_FALSE(shutdownSeen) << "data after the shutdown, frame " << r[0];
            long long seq = std::stoll(r[3], nullptr, 0);
            ++sends[seq];
            highestData = std::max(highestData, seq);
        } else if (!fromUs && control && type == 2 && !r[4].empty()) {
            lastAck = std::stoll(r[4], nullptr, 0);
        } else if (fromUs && control && type == 6) {
            ++ack2s;
        } else if (fromUs && control && type == 5 && !shutdownSeen) {
            shutdownSeen = true;
            ackAtShutdown = lastAck;
        }
    }
    ASSERT_TRUE(shutdownSeen);
    EXPECT_EQ(ackAtShutdown, highestData + 1);
    EXPECT_EQ(sends.size(), 224u);
    int resent = 0;
    for (const auto& [seq, times] : sends) resent += times > 1;
    EXPECT_GT(resent, 0);
    EXPECT_GT(ack2s, 0);
    if (!HasFailure()) std::filesystem::remove_all(capture.folder);
}

}  // namespace
