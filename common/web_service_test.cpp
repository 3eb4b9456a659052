#include "common/web_service.h"

#include <gtest/gtest.h>

#include "common/test_support/scoped_env.h"

namespace brevalt {
namespace {

TEST(WebService, OriginsAreSchemeAndHostWithoutTheDefaultPort) {
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        {"https://www.brevalt.com", "https://www.brevalt.com"},
        {"https://WWW.Brevalt.com/de/welcome", "https://www.brevalt.com"},
        {"https://www.brevalt.com:443/x", "https://www.brevalt.com"},
        {"https://127.0.0.1:44301/x?y", "https://127.0.0.1:44301"},
        {"http://localhost:80", "http://localhost"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"https://user@www.brevalt.com/", ""},
        {"file:///etc/passwd", ""},
        {"null", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

TEST(WebService, BaseAndArchiveHostAreSettings) {
    {
        ScopedEnv base("BREVALT_WEB_SERVICE_URL", nullptr);
        ScopedEnv host("BREVALT_ARCHIVE_HOST", nullptr);
        EXPECT_EQ(webServiceBase(), "https://www.brevalt.com");
        EXPECT_EQ(archiveHost(), "download.brevalt.com");
    }
    ScopedEnv base("BREVALT_WEB_SERVICE_URL", "https://127.0.0.1:44301/");
    EXPECT_EQ(webServiceBase(), "https://127.0.0.1:44301");
    EXPECT_EQ(webServiceOrigin(), "https://127.0.0.1:44301");
}

TEST(WebService, OnlyPlainHttpsAddressesOnTheArchiveHostPass) {
    ScopedEnv host("BREVALT_ARCHIVE_HOST", "127.0.0.1:44301");
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://127.0.0.1:44301/archive/d41d8cd98f00b204e9800998ecf8427e-1.0.5.tgz", true},
        {"HTTPS://127.0.0.1:44301/a.tgz", true},
        {"https://127.0.0.1:44301/a%20b.tgz", true},
        {"http://127.0.0.1:44301/a.tgz", false},
        {"https://127.0.0.1:44302/a.tgz", false},
        {"https://127.0.0.1:443011/a.tgz", false},
        {"https://127.0.0.1:44301.evil/a.tgz", false},
        {"https://127.0.0.1:44301@evil/a.tgz", false},
        {"https://127.0.0.1:44301/a.tgz -o /etc/x", false},
        {"https://127.0.0.1:44301/a.tgz;rm", false},
        {"https://127.0.0.1:44301/a.tgz?x=1", false},
        {"https://127.0.0.1:44301/../a.tgz", false},
        {"https://127.0.0.1:44301/dir/", false},
        {"https://127.0.0.1:44301/", false},
        {"https://127.0.0.1:44301", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isArchiveAddress(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace brevalt
