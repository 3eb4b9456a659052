// A session between our client and the independent peer, captured on the
// loopback and decoded by tshark's UDT dissector: every datagram decodes
// without a malformed mark, and the handshake carries what we sent.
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

    char dirTemplate[] = "/tmp/sct_tshark_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string capture = std::string(dirTemplate) + "/session.pcapng";
    ChildProgram tshark;
    ASSERT_TRUE(tshark.start(
        {"tshark", "-i", "lo", "-w", capture, "-f", "udp port " + std::to_string(port)},
        brevalt::ChildOptions().withStderr()));
    ASSERT_TRUE(tshark.waitForLine("Capture started", 20000ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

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
    std::this_thread::sleep_for(
        std::chrono::milliseconds(700));  // keep-alives and ACKs on the wire
    int clientId = client.id;
    sct_test::CloseEnd(client);
    ASSERT_TRUE(peer.waitForLine("\"shutdown\"", 5000ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tshark.signal(SIGINT);
    tshark.wait(10000ms);
    cleanup();

    const std::string decodeAs = "udp.port==" + std::to_string(port) + ",udt";
    int status = -1;
    std::string fields = brevalt::runCommand({"tshark",
                                              "-r",
                                              capture,
                                              "-d",
                                              decodeAs,
                                              "-T",
                                              "fields",
                                              "-E",
                                              "occurrence=f",
                                              "-e",
                                              "frame.number",
                                              "-e",
                                              "_ws.malformed",
                                              "-e",
                                              "udt.iscontrol",
                                              "-e",
                                              "udt.type",
                                              "-e",
                                              "udt.id",
                                              "-e",
                                              "udt.hs.version",
                                              "-e",
                                              "udt.hs.type",
                                              "-e",
                                              "udt.hs.isn",
                                              "-e",
                                              "udt.hs.mtu",
                                              "-e",
                                              "udt.hs.flow_window",
                                              "-e",
                                              "udt.hs.reqtype",
                                              "-e",
                                              "udt.hs.id",
                                              "-e",
                                              "udt.hs.cookie",
                                              "-e",
                                              "udt.hs.peerip",
                                              "-e",
                                              "udp.srcport"},
                                             &status);
    ASSERT_EQ(status, 0);
    std::vector<std::vector<std::string>> rows = Rows(fields);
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

    std::string verbose =
        brevalt::runCommand({"tshark", "-r", capture, "-d", decodeAs, "-V"}, &status);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
    EXPECT_NE(verbose.find("UDT Protocol"), std::string::npos);
    if (!HasFailure()) std::filesystem::remove_all(dirTemplate);
    (void)peerId;
}

}  // namespace
