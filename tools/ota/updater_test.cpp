#include "tools/ota/updater.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tools/ota/test_support/update_fixture.h"

namespace brevalt {
namespace {

namespace fs = std::filesystem;

TEST_F(UpdateFixture, AGoodArchiveReplacesTheFilesWhole) {
    const std::string url = publish(makeTarGz({
        fileEntry("BrevaltAgent", "new gitver:\"1.0.5\"", 0755),
        fileEntry("logs/agent.log", "a file, no longer the link"),
        folderEntry("www"),
        fileEntry("www/index.html", "<html>"),
    }));
    // An empty optional means success, so false is the good result here.
    EXPECT_FALSE(updater(url)->update());
    EXPECT_EQ(readFile(res() + "/BrevaltAgent"), "new gitver:\"1.0.5\"");
    EXPECT_EQ(readFile(res() + "/www/index.html"), "<html>");
    // The archive's entry has to take the place of the link at this path; writing through it would
    // change the file it points to.
    EXPECT_FALSE(fs::is_symlink(res() + "/logs/agent.log"));
    // The update keeps the archive; the window removes it after a success.
    EXPECT_TRUE(fs::exists(archivePath()));
    expectOutsideUntouched();
}

TEST_F(UpdateFixture, EachFailingStepGivesItsRow) {
    const std::string good = makeTarGz({fileEntry("BrevaltAgent", "new")});
    const std::string goodUrl = publish(good);
    std::string upper = md5Hex(good);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string base = WebServiceSim::httpsBase();
    const std::string goodName = goodUrl.substr(goodUrl.rfind('/') + 1);
    write(folder_ / "sim/archives/" + upper + "-1.0.5.tgz", good);
    write(folder_ / "sim/archives/wrong-1.0.5.tgz", good);

    struct Case {
        const char* name;
        std::string url;
        int row;
        std::string detailStart;
    };
    const Case cases[] = {
        {"404", base + "/archive/" + md5Hex("none") + "-1.0.5.tgz", 1, "bad status: 404 Not Found"},
        {"redirect to http", base + "/archive-to-http/" + goodName, 1, ""},
        {"stall", base + "/archive-stall/" + goodName, 1, ""},
        {"another host", "https://127.0.0.2:44301/archive/" + goodName, 1,
         "not an update archive address"},
        {"plain http", WebServiceSim::httpBase() + "/archive/" + goodName, 1,
         "not an update archive address"},
        {"upper-case digest", base + "/archive/" + upper + "-1.0.5.tgz", 2, "md5 is incorrect"},
        {"digest of other bytes", base + "/archive/wrong-1.0.5.tgz", 2, "md5 is incorrect"},
        {"empty archive", publish(""), 4, ""},
        {"no gzip", publish("not a gzip stream"), 4, ""},
        {"dot-dot",
         publish(makeTarGz({fileEntry("BrevaltAgent", "new"), fileEntry("../escape", "x")})), 4,
         "tar contained invalid name error \"../escape\""},
        {"absolute", publish(makeTarGz({fileEntry((outside() + "/planted").c_str(), "x")})), 4,
         "tar contained invalid name error"},
        {"folder through a link", publish(makeTarGz({folderEntry("logs/agent.log/x")})), 4,
         "tar folder \"logs/agent.log/x/\": logs/agent.log is a file or link in the target"},
        {"over the cap", publish(makeTarGz({fileEntry("big", std::string(200000, 'x'))})), 4,
         "tar unpacks to more than 100000 bytes"},
        {"missing folder", publish(makeTarGz({fileEntry("missing/file", "x")})), 4,
         "open missing/file: no such file or directory"},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto failure = updater(c.url)->update();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->json(),
                  stepFailure(static_cast<UpdateStep>(c.row), failure->detail).json())
            << c.name;
        EXPECT_EQ(failure->detail.rfind(c.detailStart, 0), 0u) << c.name << ": " << failure->detail;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.name;
        EXPECT_EQ(readFile(res() + "/BrevaltAgent"), kOldAgent) << c.name;
        if (c.row == 1) {
            EXPECT_FALSE(fs::exists(archivePath())) << c.name;
        }
        EXPECT_FALSE(fs::exists(folder_ / "escape")) << c.name;
        EXPECT_FALSE(fs::exists(outside() + "/planted")) << c.name;
        expectOutsideUntouched();
    }
    EXPECT_EQ(sim_.command("count http"), "0");
}

TEST_F(UpdateFixture, ADownloadOverTheSizeCapFails) {
    // Set before the Updater is built, because its settings are const from then on.
    ScopedEnv cap("BREVALT_OTA_MAX_ARCHIVE_BYTES", "1000");
    const std::string url = publish(std::string(5000, 'x'));
    const auto failure = updater(url)->update();
    ASSERT_TRUE(failure);
    // The 5000 bytes are no gzip stream either, so without the cap the failure would come from
    // unpacking, as row 4. Row 1 shows that the cap stopped the download.
    EXPECT_EQ(failure->num, 1);
    EXPECT_FALSE(fs::exists(archivePath()));
}

}  // namespace
}  // namespace brevalt
