#include "common/webview/recording_window.h"

#include <gtest/gtest.h>

#include <thread>

namespace brevalt {
namespace {

WebWindowOptions trusting(const std::string& origin) {
    WebWindowOptions options;
    options.trustedOrigin = origin;
    return options;
}

TEST(WebWindow, OnlyPagesOfTheTrustedOriginMayCall) {
    struct Case {
        const char* page;
        const char* origin;
        bool trusted;
    };
    const Case cases[] = {
        {"https://www.brevalt.com/de/welcome", "https://www.brevalt.com", true},
        {"https://WWW.brevalt.com:443/x", "https://www.brevalt.com", true},
        {"http://www.brevalt.com/x", "https://www.brevalt.com", false},
        {"https://www.brevalt.com.evil.example/x", "https://www.brevalt.com", false},
        {"https://evil.example/?https://www.brevalt.com", "https://www.brevalt.com", false},
        {"about:blank", "https://www.brevalt.com", false},
        {"https://www.brevalt.com/x", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTrustedPage(c.page, c.origin), c.trusted) << c.page;
    }
}

TEST(WebWindow, BindingsRunOnTheRunningThreadAndAnswerOnce) {
    RecordingWindow window(trusting("https://127.0.0.1:44301"));
    window.navigate("https://127.0.0.1:44301/page");
    std::thread::id bindingThread;
    ASSERT_TRUE(window.bind("hello", [&](const std::string& id, const std::string& args) {
        bindingThread = std::this_thread::get_id();
        window.answer(id, true, args);
        window.answer(id, false, "\"second\"");
    }));
    EXPECT_FALSE(window.bind("hello", {}));

    std::thread main([&] { window.run(); });
    const std::thread::id mainId = main.get_id();
    const std::string id = window.call("hello", "[1,\"a\"]");
    const auto answer = window.waitAnswer(id);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->resultJson, "[1,\"a\"]");
    EXPECT_EQ(bindingThread, mainId);

    const auto unknown = window.waitAnswer(window.call("nothing"));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);

    window.pressClose();
    main.join();
    EXPECT_TRUE(window.ended());
}

TEST(WebWindow, APageElsewhereIsRefusedBeforeTheBinding) {
    RecordingWindow window(trusting("https://127.0.0.1:44301"));
    window.navigate("https://127.0.0.1:44301/page");
    int calls = 0;
    window.bind("update", [&](const std::string& id, const std::string&) {
        ++calls;
        window.answer(id, true, "\"ok\"");
    });
    std::thread main([&] { window.run(); });
    window.showPage("https://evil.example/");
    const auto refused = window.waitAnswer(window.call("update"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    window.terminate();
    main.join();
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace brevalt
