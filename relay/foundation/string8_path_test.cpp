/*
 * Checks String8's path operations and removeAll on short literal texts. One test runs a table of
 * paths through the splitting calls, one follows setPathName, walkPath and appendPath step by
 * step, and the last covers removeAll, including its effect on a string that shares the buffer.
 * Some strings are reused from one check to the next, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "relay/foundation/string8.h"

using namespace mirado;

TEST(String8Path, PathPieces) {
    // The rows aim at the edges: two dots, a dot only in the directory, no dot, a lone separator
    // and empty text.
    struct Case {
        const char* path;
        const char* leaf;
        const char* dir;
        const char* extension;
        const char* base;
    } cases[] = {
        {"/var/log/agent.log", "agent.log", "/var/log", ".log", "/var/log/agent"},
        {"agent.log", "agent.log", "", ".log", "agent"},
        {"logs/archive.tar.gz", "archive.tar.gz", "logs", ".gz", "logs/archive.tar"},
        {"dir.d/file", "file", "dir.d", "", "dir.d/file"},
        {"noext", "noext", "", "", "noext"},
        {"/", "", "", "", "/"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        String8 p(c.path);
        EXPECT_STREQ(p.getPathLeaf().c_str(), c.leaf);
        EXPECT_STREQ(p.getPathDir().c_str(), c.dir);
        EXPECT_STREQ(p.getPathExtension().c_str(), c.extension);
        EXPECT_STREQ(p.getBasePath().c_str(), c.base);
        EXPECT_EQ(p.convertToResPath(), p);
    }
}

TEST(String8Path, SetWalkAndAppend) {
    String8 p;
    p.setPathName("logs/");
    EXPECT_STREQ(p.c_str(), "logs") << "one trailing separator dropped";
    p.setPathName("a//");
    EXPECT_STREQ(p.c_str(), "a/");

    String8 rest;
    EXPECT_STREQ(String8("/usr/share/nginx").walkPath(&rest).c_str(), "usr");
    EXPECT_STREQ(rest.c_str(), "share/nginx");
    // rest still holds "share/nginx" here, so the empty result below shows that walkPath clears
    // it.
    EXPECT_STREQ(String8("single").walkPath(&rest).c_str(), "single");
    EXPECT_STREQ(rest.c_str(), "");

    String8 joined("logs");
    joined.appendPath("agent.log");
    EXPECT_STREQ(joined.c_str(), "logs/agent.log");
    String8 slash("logs/");
    slash.appendPath("x");
    EXPECT_STREQ(slash.c_str(), "logs/x") << "no doubled separator";
    slash.appendPath("/abs");
    EXPECT_STREQ(slash.c_str(), "/abs") << "an absolute leaf replaces the path";
    // No separator may be added in this case, or a relative leaf would turn absolute.
    String8 empty;
    empty.appendPath("leaf");
    EXPECT_STREQ(empty.c_str(), "leaf");
}

TEST(String8Path, RemoveAll) {
    String8 s("a--b--c--");
    ASSERT_EQ(s.removeAll("--"), OK);
    EXPECT_STREQ(s.c_str(), "abc");
    String8 shared("xyx");
    String8 copy(shared);
    ASSERT_EQ(copy.removeAll("x"), OK);
    EXPECT_STREQ(copy.c_str(), "y");
    EXPECT_STREQ(shared.c_str(), "xyx") << "other holders keep the old text";
    ASSERT_EQ(shared.removeAll(""), OK);
    EXPECT_STREQ(shared.c_str(), "xyx");
}
