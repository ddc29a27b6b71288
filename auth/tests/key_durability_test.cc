// The digest key file under the power-cut simulator: a written key survives
// a power cut, and a save that fails at any step leaves the previous key.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "qox/fs.h"

namespace {

using authtest::Bytes;
using authtest::Host;

const Bytes kSalt = authtest::bytes_of(0x17, 16);

class KeyDurability : public ::testing::Test {
protected:
    void SetUp() override {
        // As root with group 0 the key file would go to the group "dovranix".
        if (geteuid() == 0 && getegid() == 0) {
            ASSERT_EQ(setegid(65534), 0);
            regrouped_ = true;
        }
        authtest::write_file(sys_.default_list(), "digest\n");
        ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
        ops_ = authtest::module_ops("digest");
        ASSERT_NE(ops_, nullptr);
        kdir_ = sys_.root() + "/durable";
        std::filesystem::create_directories(kdir_);
        path_ = kdir_ + "/" QOX_AUTH_DIGEST_KEY_FILE;
    }
    void TearDown() override {
        qox_fs_set_backend(nullptr);
        if (regrouped_) {
            EXPECT_EQ(setegid(0), 0);
        }
    }
    static Bytes file_of(const std::string& password) {
        Bytes b = authtest::derive(password, kSalt);
        b.insert(b.end(), kSalt.begin(), kSalt.end());
        return b;
    }
    Bytes on_disk() const {
        std::string s = authtest::read_file(path_);
        return Bytes(s.begin(), s.end());
    }
    // Files in the keys directory other than the key and its lock.
    int strays() const {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator(kdir_)) {
            std::string name = e.path().filename();
            if (name != QOX_AUTH_DIGEST_KEY_FILE && name != QOX_AUTH_DIGEST_LOCK_FILE) n++;
        }
        return n;
    }

    authtest::Sysroot sys_;
    authtest::SettingsGuard settings_;
    const qox_auth_ops* ops_ = nullptr;
    std::string kdir_, path_;
    bool regrouped_ = false;
};

TEST_F(KeyDurability, NewKeySurvivesAPowerCut) {
    qox::PowerCutOptions opts;
    opts.keep_random_unsynced = false;
    auto sim = qox::PowerCutFs::create(kdir_, opts);
    qox_fs_set_backend(sim.get());
    authtest::use_test_callbacks("first", kSalt);
    Host host(ops_, "alpha", kdir_);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(host.make_keys(1), 0);
    sim->cut();
    qox_fs_set_backend(nullptr);
    EXPECT_EQ(on_disk(), file_of("first"));
}

// Each step of the save failing in turn: the call fails, no temporary file
// stays behind, and the previous key is what the folder holds, also after a
// power cut.
TEST_F(KeyDurability, FailedSaveKeepsThePreviousKey) {
    struct Case {
        const char* op;
        const char* path_part;
    };
    const std::vector<Case> cases = {
        {"open", QOX_AUTH_DIGEST_KEY_FILE "."},   // the temporary file
        {"pwrite", QOX_AUTH_DIGEST_KEY_FILE},
        {"fsync", QOX_AUTH_DIGEST_KEY_FILE},
        {"rename", QOX_AUTH_DIGEST_KEY_FILE},
        {"fsync_dir", "durable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        authtest::write_key_file(kdir_, authtest::derive("old", kSalt), kSalt);
        qox::PowerCutOptions opts;
        opts.keep_random_unsynced = false;
        auto sim = qox::PowerCutFs::create(kdir_, opts);
        qox_fs_set_backend(sim.get());
        authtest::use_test_callbacks("new", kSalt);
        {
            Host host(ops_, "alpha", kdir_);
            ASSERT_TRUE(host.ok());
            sim->inject_error(c.op, c.path_part, EIO, 1);
            EXPECT_EQ(host.make_keys(1), -1);
        }
        EXPECT_EQ(strays(), 0);
        sim->cut();
        qox_fs_set_backend(nullptr);
        EXPECT_EQ(on_disk(), file_of("old"));
    }
}

}  // namespace
