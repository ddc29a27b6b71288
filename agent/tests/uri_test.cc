#include "quarn_agent/uri.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qox/mem.h"
#include "qox/paths.h"

namespace {

namespace fs = std::filesystem;

// Both directions run against `root_`, which is made anew for each test, so links and mount tables
// from one test can't reach another.
class Uri : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quarn-uri-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("QUARN_SYSROOT", root_.c_str(), 1);
        // The reset has to follow the change of the environment variable, so that paths worked out
        // under an earlier sysroot are not used again; TearDown keeps the same order.
        qox_paths_reset_for_test();
        fs::create_directories(root_ + "/proc");
    }
    void TearDown() override {
        unsetenv("QUARN_SYSROOT");
        qox_paths_reset_for_test();
        fs::remove_all(root_);
    }
    void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    }
    // Resolve through the mount table; "" with the error in *err on failure.
    std::string resolve(const char* text, int* err) {
        qox_uri* u = qox_parse_uri(text);
        EXPECT_NE(u, nullptr) << text;
        if (!u) return "";
        // The output starts as a non-null dummy, so the null check below proves that a failing
        // call clears it and doesn't merely leave it alone.
        char* out = reinterpret_cast<char*>(1);
        *err = qox_uri_resolve_uri(u, &out);
        // The URI is freed before the result is read, so the returned path must not point into it.
        // The caller owns that path and releases it with qox_free.
        qox_free_uri(u);
        if (*err != 0) {
            EXPECT_EQ(out, nullptr);
            return "";
        }
        std::string s = out;
        qox_free(out);
        return s;
    }
    std::string path_uri(const std::string& path, int size, int* rc) {
        // The buffer has exactly `size` bytes, filled with 'x', so a result without its
        // terminating NUL would show up as trailing x's in the compared text.
        std::string buf(static_cast<size_t>(size), 'x');
        *rc = qox_uri_resolve_path(path.c_str(), buf.data(), size);
        return *rc > 0 ? std::string(buf.c_str()) : "";
    }

    std::string root_;
};

// An absent cluster is a null pointer, not an empty string, while the path is required and keeps
// its leading slash. Blanks inside the path are accepted, but a query, a fragment, a leading blank
// or another case of the scheme is refused.
TEST_F(Uri, ParsesExactlyTheSchemeClusterAndPath) {
    struct Row {
        const char* text;
        bool ok;
        const char* cluster;   // null: absent
        const char* path;
    } rows[] = {
        {"dovranix://c1/a", true, "c1", "/a"},
        {"dovranix://c1/", true, "c1", "/"},
        {"dovranix:///a", true, nullptr, "/a"},
        {"dovranix://c1/data/ha svc", true, "c1", "/data/ha svc"},
        {"dovranix://c1", false, nullptr, nullptr},
        {"dovranix://c1/a?x=1", false, nullptr, nullptr},
        {"dovranix://c1/a#frag", false, nullptr, nullptr},
        {"nfs://c1/a", false, nullptr, nullptr},
        {"DOVRANIX://c1/a", false, nullptr, nullptr},
        {" dovranix://c1/a", false, nullptr, nullptr},
        {"", false, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        qox_uri* u = qox_parse_uri(r.text);
        ASSERT_EQ(u != nullptr, r.ok) << r.text;
        if (!u) continue;
        if (r.cluster)
            EXPECT_STREQ(u->cluster, r.cluster) << r.text;
        else
            EXPECT_EQ(u->cluster, nullptr) << r.text;
        EXPECT_STREQ(u->path, r.path) << r.text;
        qox_free_uri(u);
    }
    qox_free_uri(nullptr);
}

TEST_F(Uri, MountTableMatchesTheClusterNameExactly) {
    // The c10 row stands before the c1 rows, so a prefix match would wrongly give /m10 for c1. Of
    // the two c1 rows the first wins, and its tab separates fields as a blank does. One c2 row has
    // a relative mount point and the other none, so neither counts.
    write(root_ + "/proc/mounts",
          "proc /proc proc rw 0 0\n"
          "dovranix://c10 /m10 fuse rw 0 0\n"
          "dovranix://c2 relative fuse rw 0 0\n"
          "dovranix://c2\n"
          "dovranix://c1\t/m1 fuse rw 0 0\n"
          "dovranix://c1 /second fuse rw 0 0\n"
          "dovranix://c3 /mnt/with\\040blank fuse rw 0 0\n");
    int err = 0;
    EXPECT_EQ(resolve("dovranix://c1/x", &err), "/m1/x");
    EXPECT_EQ(resolve("dovranix://c10/data/ha", &err), "/m10/data/ha");
    EXPECT_EQ(resolve("dovranix://c3/y", &err), "/mnt/with\\040blank/y");   // escapes kept as written
    EXPECT_EQ(resolve("dovranix://c2/x", &err), "");   // no usable mount point
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(resolve("dovranix://c/x", &err), "");
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(resolve("dovranix:///x", &err), "");   // no cluster: never a match
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(Uri, MissingMountTableIsItsOpenError) {
    qox_uri* u = qox_parse_uri("dovranix://c1/x");
    char* out = nullptr;
    // SetUp creates only the proc directory, so opening the mount table fails with ENOENT.
    EXPECT_EQ(qox_uri_resolve_uri(u, &out), -ENOENT);
    qox_free_uri(u);
}

TEST_F(Uri, NewSchemeFindsTheClusterFileAboveThePath) {
    std::string mnt = root_ + "/mnt/c1";
    write(mnt + "/.dovranix.info/clustername", "c1\n\n");
    fs::create_directories(mnt + "/data");
    link(mnt + "/data", root_ + "/datalink");
    int rc = 0;
    // Neither `new` nor `obj` exists: the missing tail is kept as written, and the cluster file is
    // found above the part that does exist.
    EXPECT_EQ(path_uri(mnt + "/data/new/obj", 256, &rc), "dovranix://c1/data/new/obj");
    EXPECT_EQ(path_uri(mnt, 256, &rc), "dovranix://c1/");
    EXPECT_EQ(path_uri(mnt + "/data", 256, &rc), "dovranix://c1/data");
    // The link lies outside the mount, so its target has to be followed before the search for the
    // cluster file; the URI then names the target, not the link.
    EXPECT_EQ(path_uri(root_ + "/datalink/x", 256, &rc), "dovranix://c1/data/x");
    EXPECT_EQ(path_uri(root_ + "/datalink", 256, &rc), "dovranix://c1/data");
    // The return value is the text's length without the NUL, here 18.
    EXPECT_EQ(rc, static_cast<int>(strlen("dovranix://c1/data")));

    // No marker anywhere above.
    fs::create_directories(root_ + "/other");
    path_uri(root_ + "/other", 256, &rc);
    EXPECT_EQ(rc, -EINVAL);
    // The first component does not exist.
    path_uri("/no-such-top-quarn/x", 256, &rc);
    EXPECT_EQ(rc, -EINVAL);
    // An empty cluster file.
    write(root_ + "/e/.dovranix.info/clustername", "\n\n");
    path_uri(root_ + "/e", 256, &rc);
    EXPECT_EQ(rc, -EINVAL);
}

TEST_F(Uri, SmallBuffersGiveNameTooLongNeverACutText) {
    std::string mnt = root_ + "/mnt/c1";
    write(mnt + "/.dovranix.info/clustername", "c1\n");
    fs::create_directories(mnt + "/data");
    std::string path = mnt + "/data/obj";
    int rc = 0;
    std::string full = path_uri(path, 4096, &rc);
    ASSERT_EQ(full, "dovranix://c1/data/obj");
    // Every size below what the working steps need fails whole.
    for (int size : {0, 1, 2, 10, static_cast<int>(mnt.size()) + 27}) {
        path_uri(path, size, &rc);
        EXPECT_EQ(rc, -ENAMETOOLONG) << size;
    }
    // The old scheme: a target of exactly the buffer size.
    link("dovranix://c1/data/obj", path + QOX_URI_OLD_MARKER);
    char buf[64];
    // The link's target has 22 characters, so 22 bytes leave no room for the NUL and 23 are just
    // enough.
    EXPECT_EQ(qox_uri_resolve_path(path.c_str(), buf, 22), -ENAMETOOLONG);
    EXPECT_EQ(qox_uri_resolve_path(path.c_str(), buf, 23), 22);
    EXPECT_STREQ(buf, "dovranix://c1/data/obj");
}

TEST_F(Uri, OldSchemeMarkerWinsAndChainsAreFollowed) {
    std::string mnt = root_ + "/mnt/c1";
    write(mnt + "/.dovranix.info/clustername", "c1\n");
    fs::create_directories(mnt + "/a");
    fs::create_directories(root_ + "/b");
    // a -> ../../b (relative) -> /target (absolute) -> URI.
    link("../../b", mnt + "/a" + QOX_URI_OLD_MARKER);
    link(root_ + "/t", root_ + "/b" + QOX_URI_OLD_MARKER);
    // Neither `t` nor a directory for it is created; its marker link alone is enough to carry the
    // chain on.
    link("dovranix://old/place", root_ + "/t" + QOX_URI_OLD_MARKER);
    int rc = 0;
    EXPECT_EQ(path_uri(mnt + "/a", 256, &rc), "dovranix://old/place");
    // Without a marker the new scheme answers.
    EXPECT_EQ(path_uri(mnt + "/c", 256, &rc), "dovranix://c1/c");
    char buf[64];
    EXPECT_EQ(qox_uri_resolve_path_old((mnt + "/c").c_str(), buf, sizeof buf), -1);
}

TEST_F(Uri, MarkerChainOfHundredAndOneRedirectionsLoops) {
    std::string mnt = root_ + "/mnt/c1";
    write(mnt + "/.dovranix.info/clustername", "c1\n");
    // p0 -> p1 -> ... -> p100: 100 redirections, then p101's marker.
    auto p = [&](int i) { return mnt + "/p" + std::to_string(i); };
    for (int i = 0; i <= 100; i++) link(p(i + 1), p(i) + QOX_URI_OLD_MARKER);
    link("dovranix://c9/end", p(101) + QOX_URI_OLD_MARKER);
    char buf[256];
    // From p1, 100 links lead to p101, whose marker holds the 17-character URI. Starting at p0
    // adds one more, which passes the limit.
    EXPECT_EQ(qox_uri_resolve_path_old(p(1).c_str(), buf, sizeof buf), 17);   // 100 redirections
    EXPECT_EQ(qox_uri_resolve_path_old(p(0).c_str(), buf, sizeof buf), -ELOOP);
    // The whole resolution then falls back to the new scheme.
    int rc = 0;
    EXPECT_EQ(path_uri(p(0), 256, &rc), "dovranix://c1/p0");
}

TEST_F(Uri, NewSchemeLinkLoopIsELoop) {
    link(root_ + "/l2", root_ + "/l1");
    link(root_ + "/l1", root_ + "/l2");
    char buf[256];
    // No cluster file lies above these links, which alone would give -EINVAL; the loop is reported
    // instead. The new scheme is called directly, so the marker lookup plays no part.
    EXPECT_EQ(qox_uri_resolve_path_new((root_ + "/l1").c_str(), buf, sizeof buf), -ELOOP);
}

}  // namespace
