// A resources folder beside a folder that nothing may touch, and the
// simulated web service and archive host (sim/web_service.py) over HTTPS
// with its test CA, for the updater's tests. Test-only; the test runs in a
// network namespace of its own (the simulator's ports are fixed).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/test_support/temp_folder.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/web_service_sim.h"
#include "tools/ota/test_support/test_archive.h"
#include "tools/ota/updater.h"

namespace brevalt {

class UpdateFixture : public testing::Test {
  protected:
    static constexpr const char* kOldAgent = "old agent gitver:\"1.0.4\" and a long tail after it";

    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(res() + "/logs");
        fs::create_directories(outside());
        fs::create_directories(sim_.uploadsFolder() + "/../archives");
        write(res() + "/BrevaltAgent", kOldAgent);
        write(outside() + "/agent.log.202612260000", "log lines");
        fs::create_symlink(outside() + "/agent.log.202612260000", res() + "/logs/agent.log");
        ASSERT_TRUE(sim_.ok());
    }

    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    std::string res() const { return folder_ / "res"; }
    std::string outside() const { return folder_ / "outside"; }
    std::string archivePath() const { return res() + "/ota.tgz"; }

    // Puts `bytes` on the archive host under "<md5>-<version>.tgz" and
    // returns its address.
    std::string publish(const std::string& bytes, const std::string& version = "1.0.5") {
        const std::string name = md5Hex(bytes) + "-" + version + ".tgz";
        write(folder_ / "sim/archives/" + name, bytes);
        return WebServiceSim::httpsBase() + "/archive/" + name;
    }

    std::unique_ptr<Updater> updater(const std::string& url) {
        UpdateSettings settings = UpdateSettings::fromEnvironment();
        settings.archivePath = archivePath();
        settings.folder = res();
        return std::make_unique<Updater>(url, settings);
    }

    // The outside folder holds its one file unchanged; the log link stands.
    void expectOutsideUntouched() {
        EXPECT_EQ(readFile(outside() + "/agent.log.202612260000"), "log lines");
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(outside())) {
            files += entry.exists();
        }
        EXPECT_EQ(files, 1u);
    }

    TempFolder folder_;
    WebServiceSim sim_{folder_ / "sim"};
    ScopedEnv ca_{"BREVALT_CA_FILE", (folder_ / "sim/ca.pem").c_str()};
    ScopedEnv host_{"BREVALT_ARCHIVE_HOST", "127.0.0.1:44301"};
    ScopedEnv service_{"BREVALT_WEB_SERVICE_URL", "https://127.0.0.1:44301"};
    ScopedEnv stall_{"BREVALT_OTA_STALL_MS", "1000"};
    ScopedEnv cap_{"BREVALT_OTA_MAX_UNPACKED_BYTES", "100000"};
};

}  // namespace brevalt
