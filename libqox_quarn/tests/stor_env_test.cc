/*
 * Checks how qox_stor_init_env fills a storage environment from the files "name" and ".id" under
 * its root. Each test writes those files into a fresh temporary folder, then loads them through
 * the fixture. A bad name fails the load, while a missing or malformed id does not: the id is then
 * the MD5 of the name.
 */
#include "qox_quarn/stor_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qox/util.h"

namespace {

namespace fs = std::filesystem;

class StorEnv : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quarn-env-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream f(root_ + "/" + name, std::ios::binary | std::ios::trunc);
        f << text;
    }

    int load(qox_stor_env* env) {
        *env = {};
        // Borrows the buffer of root_, so root_ must stay unchanged while env is in use.
        env->root = root_.c_str();
        return qox_stor_init_env(env);
    }

    std::string root_;
};

TEST_F(StorEnv, TheNameIsTheFirstLineWithinItsLimits) {
    struct Row {
        const char* what;
        std::string file;
        int result;
        std::string name;
    };
    // The NUL row gives its length, 6: without it the string would end at the NUL and be the valid
    // name "ab".
    const Row rows[] = {
        {"first of several lines", "alpha\nbeta\n", 0, "alpha"},
        {"without newline", "alpha", 0, "alpha"},
        {"63 characters", std::string(63, 'n') + "\n", 0, std::string(63, 'n')},
        {"host and port", "cfg.example:2532\n", 0, "cfg.example:2532"},
        {"64 characters", std::string(64, 'n') + "\n", -1, ""},
        {"empty first line", "\nalpha\n", -1, ""},
        {"empty file", "", -1, ""},
        {"a slash", "a/b\n", -1, ""},
        {"dot-dot", "..\n", -1, ""},
        {"a NUL inside", std::string("ab\0cd\n", 6), -1, ""},
        {"carriage return", "alpha\r\n", -1, ""},
    };
    for (const Row& r : rows) {
        write("name", r.file);
        qox_stor_env env;
        EXPECT_EQ(load(&env), r.result) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(std::string(env.cluster_name), r.name) << r.what;
        }
    }
    fs::remove(root_ + "/name");
    qox_stor_env env;
    EXPECT_EQ(load(&env), -1);
    // Clears the root that load() had set.
    env = {};
    EXPECT_EQ(qox_stor_init_env(&env), -1);   // no root
}

TEST_F(StorEnv, TheIdComesFromDotIdOrFromTheName) {
    write("name", "alpha\n");
    uint8_t md5[16];
    qox_md5("alpha", 5, md5);

    qox_stor_env env;
    ASSERT_EQ(load(&env), 0);
    EXPECT_EQ(memcmp(env.cluster_id, md5, 16), 0) << "no .id: derived from the name";

    write(".id", "0c0d0e0f08090a0b0405060700010203\n");
    ASSERT_EQ(load(&env), 0);
    // The first group is the last little-endian word: bytes 12..15.
    for (int i = 0; i < 16; i++) {
        // Byte 0 takes group 3 with shift 0, so 0x03; byte 12 takes group 0, so 0x0f: the id is
        // the text's bytes reversed.
        int group = 3 - i / 4;
        int shift = (i % 4) * 8;
        uint32_t groups[4] = {0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203};
        EXPECT_EQ(env.cluster_id[i], static_cast<uint8_t>(groups[group] >> shift)) << i;
    }

    // 31 digits, a space between digits, no text, and non-hex letters.
    for (const char* bad : {"0c0d0e0f08090a0b040506070001020\n", "0c0d0e0f 08090a0b0405060700010203", "", "zz"}) {
        write(".id", bad);
        ASSERT_EQ(load(&env), 0) << bad;
        EXPECT_EQ(memcmp(env.cluster_id, md5, 16), 0) << "falls back for '" << bad << "'";
    }
}

}  // namespace
