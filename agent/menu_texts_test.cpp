/*
 * Checks how the menu's language and locale files are turned into labels, including the fallbacks
 * and the log lines. The loader opens fixed relative paths, so the fixture makes a temporary
 * folder the working directory and each test writes its input files there before loading. The
 * working directory belongs to the whole process, so these tests must not run beside others in the
 * same process.
 */
#include "agent/menu_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/test_support/log_capture.h"
#include "common/test_support/temp_folder.h"

namespace brevalt {
namespace {

// In the raw string the \n of the last key is a JSON escape, which the parser turns into a real
// line feed. "xx" has a single label, so it can be told apart by Exit alone.
const char* const kGerman = R"({"en":{"StartService":"Start","StopService":"Stop","About":"About",
"Help":"Help","Exit":"Quit"},"de":{"StartService":"Starten","StopService":"Stoppen",
"About":"Über","Help":"Hilfe","Exit":"Beenden"},"xx":{"Exit":"X"},"de\n":{"Exit":"LF"}})";

class MenuTextsTest : public testing::Test {
  protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time folder_ goes away.
    void TearDown() override { std::filesystem::current_path(previous_); }

    void write(const std::string& name, const std::string& content) {
        // Binary mode keeps "de\n" byte for byte, which the exact locale match depends on.
        std::ofstream(folder_ / name, std::ios::binary) << content;
    }
    bool logged(LogLevel level, const std::string& message) {
        for (const LogEntry& entry : log_.entries()) {
            if (entry.level == level && entry.message == message) return true;
        }
        return false;
    }

    TempFolder folder_;
    std::filesystem::path previous_;
    LogCapture log_;
    MenuTexts texts_;
};

TEST_F(MenuTextsTest, ALocaleInTheTableChoosesItsLabels) {
    write("language.json", kGerman);
    write("local", "de");
    texts_.loadLanguage();
    EXPECT_EQ(texts_.local(), "de");
    EXPECT_EQ(texts_.label("StartService"), "Starten");
    EXPECT_EQ(texts_.label("About"), "Über");
    EXPECT_EQ(texts_.label("Missing"), "");
    // The labels appear in key order, not in the order of the file, because the tables are sorted
    // maps.
    EXPECT_TRUE(logged(LogLevel::Info,
                       "local:de,language:map[About:Über Exit:Beenden Help:Hilfe "
                       "StartService:Starten StopService:Stoppen]"));
    // The second line names the locale it leaves.
    EXPECT_TRUE(logged(LogLevel::Info,
                       "local:en,language:map[About:Über Exit:Beenden Help:Hilfe "
                       "StartService:Starten StopService:Stoppen]"));
}

TEST_F(MenuTextsTest, TheLocaleIsTakenExactlyAsStored) {
    struct Case {
        std::string local;
        std::string locale;
        std::string exit;
    };
    const Case cases[] = {
        {"de\n", "de\n", "LF"},  // only because the table has that exact key
        {"xx", "xx", "X"},       // any key of the table, not only a web locale
        {" de", "en", "Quit"},   // unknown: English
        {"", "en", "Quit"},
    };
    for (const Case& c : cases) {
        // A new object for each case: an unknown locale leaves the current one in place, so a
        // shared object would still say "xx" when " de" is tried.
        MenuTexts texts;
        write("language.json", kGerman);
        write("local", c.local);
        texts.loadLanguage();
        EXPECT_EQ(texts.local(), c.locale) << "local \"" << c.local << "\"";
        EXPECT_EQ(texts.label("Exit"), c.exit) << "local \"" << c.local << "\"";
    }
    // The blank after the colon comes from the file's content and shows that it was not trimmed.
    EXPECT_TRUE(logged(LogLevel::Error, "unknow local: de"));
}

TEST_F(MenuTextsTest, AMissingOrInvalidLanguageFileGivesTheKeysAsEnglishLabels) {
    // In turn: no file, broken JSON, an array at the top, a locale that is not an object, a label
    // that is not a string, and a bare string.
    for (const char* content : {static_cast<const char*>(nullptr), "{", "[]", "{\"de\":[]}",
                                "{\"de\":{\"Exit\":1}}", "\"text\""}) {
        // Removing a file that does not exist is no error, so the first round passes here too.
        std::filesystem::remove(folder_ / "language.json");
        if (content != nullptr) write("language.json", content);
        write("local", "de");
        MenuTexts texts;
        texts.loadLanguage();
        // "de" is stored, but the load returns before reading it once the language file has
        // failed.
        EXPECT_EQ(texts.local(), "en") << (content ? content : "missing");
        EXPECT_EQ(texts.language(), MenuTexts::createDefaultLang());
        EXPECT_EQ(texts.label("StopService"), "StopService");
        EXPECT_EQ(texts.label("Exit"), "Exit");
    }
}

TEST_F(MenuTextsTest, AMissingLocalFileKeepsEnglish) {
    write("language.json", kGerman);
    texts_.loadLanguage();
    EXPECT_EQ(texts_.local(), "en");
    EXPECT_EQ(texts_.label("Exit"), "Quit");
    bool errorLogged = false;
    for (const LogEntry& entry : log_.entries()) {
        // Only the path is matched, since the rest of the message is the system's error text.
        errorLogged |=
            entry.level == LogLevel::Error && entry.message.find("./local") != std::string::npos;
    }
    EXPECT_TRUE(errorLogged);
}

TEST_F(MenuTextsTest, ATableWithoutEnglishAndAnUnknownLocaleGivesEmptyLabels) {
    write("language.json", R"({"de":{"Exit":"Beenden"}})");
    write("local", "fr");
    texts_.loadLanguage();
    // "en" remains the locale although the table has no such entry, so even a key that "de"
    // defines gives an empty label.
    EXPECT_EQ(texts_.local(), "en");
    EXPECT_EQ(texts_.label("Exit"), "");
    EXPECT_TRUE(logged(LogLevel::Error, "unknow local:fr"));
}

}  // namespace
}  // namespace brevalt
