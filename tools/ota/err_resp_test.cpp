/*
 * Pins the exact JSON text of the result rows and the digest taken from an archive's address.
 * Whole strings are compared, so a change in member order, spacing or escaping fails here.
 */
#include "tools/ota/err_resp.h"

#include <gtest/gtest.h>

#include "tools/ota/archive_digest.h"

namespace brevalt {
namespace {

TEST(ErrResp, RowsAreCompactJsonInTheirOrder) {
    EXPECT_EQ(httpResponse(UpdateStep::Ok).json(),
              R"({"errnum":0,"errmsg":"update ok!","detail":""})");
    EXPECT_EQ(httpResponse(UpdateStep::Download).json(),
              R"({"errnum":1,"errmsg":"download failed","detail":""})");
    EXPECT_EQ(stepFailure(UpdateStep::Digest, "md5 is incorrect").json(),
              R"({"errnum":2,"errmsg":"md5 failed","detail":"md5 is incorrect"})");
    EXPECT_EQ(httpResponse(UpdateStep::Open).json(),
              R"({"errnum":3,"errmsg":"ota file open error","detail":""})");
    EXPECT_EQ(
        stepFailure(UpdateStep::Unpack, "name \"<a&b>\"").json(),
        R"({"errnum":4,"errmsg":"file decompress error","detail":"name \"\u003ca\u0026b\u003e\""})");
}

TEST(ArchiveDigest, TheAddressNamesItsDigestBeforeTheFirstDash) {
    struct Case {
        const char* url;
        const char* digest;
    };
    // The last path element counts, after trailing slashes are dropped, and it is cut at its first
    // dash: "0123abcd-1.0-5.tgz" gives "0123abcd". Without a dash the whole element is the digest,
    // and a leading dash leaves it empty.
    const Case cases[] = {
        {"https://h/ota/0123abcd-1.0.5.tgz", "0123abcd"},
        {"https://h/ota/0123abcd-1.0-5.tgz", "0123abcd"},
        {"https://h/ota/0123abcd-1.0.5.tgz///", "0123abcd"},
        {"https://h/ota/0123abcd", "0123abcd"},
        {"https://h/ota/-1.0.tgz", ""},
        {"0123abcd-x", "0123abcd"},
        {"", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(digestInAddress(c.url), c.digest) << c.url;
}

}  // namespace
}  // namespace brevalt
