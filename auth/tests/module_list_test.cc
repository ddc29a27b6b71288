// The module list: how lines become argument vectors, what is skipped, and
// that nothing in a list can run a command.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace {

using authtest::Sysroot;
using Argv = std::vector<std::string>;

// The reader takes a plain function pointer with no user argument, so the recorder passes its
// results through globals, which SetUp resets for each test.
std::vector<Argv> g_calls;
int g_load_result = 0;

// Takes the place of the real loader, so no module is loaded here. It copies the words into
// strings, checks that the vector ends in a null pointer as main's does, and returns g_load_result
// so that a test can make loads fail.
int record_load(int argc, char** argv) {
    Argv a;
    for (int i = 0; i < argc; i++) a.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr);
    g_calls.push_back(a);
    return g_load_result;
}

class ModuleList : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_load_result = 0;
        // These three settings are what the reader puts into words two to four of each vector, so
        // expect() must name the same values.
        ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
        list_ = sys_.root() + "/list";
        // Nothing in the tests creates this file; it can only appear if a command from a list was
        // run.
        marker_ = sys_.root() + "/ran";
    }
    // The words a module receives for a line whose own words are `first`
    // and then `extra`.
    Argv expect(const std::string& first, const Argv& extra = {}) const {
        // For "digest x y z extra" the result is digest, alpha, an empty word, the keys directory,
        // extra: the line's own x, y and z are replaced.
        Argv a{first, "alpha", "", sys_.keys_dir()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    Sysroot sys_;
    std::string list_;
    std::string marker_;
};

struct ListCase {
    const char* what;
    std::string text;
    std::vector<Argv> loads;   // first word, then the words from the fifth on
};

TEST_F(ModuleList, LinesBecomeArgumentVectors) {
    setenv("QUARN_AUTH_TEST_MODULE", "simple", 1);
    unsetenv("QUARN_AUTH_TEST_UNDEFINED");
    std::string many = "simple a b c";
    Argv many_extra;
    for (int i = 0; i < 40; i++) {
        many += " w" + std::to_string(i);
        // The name and the three settings take four places, so only the first QOX_AUTH_ARGV_MAX -
        // 4 of the extra words are expected; the line still loads.
        if (i < QOX_AUTH_ARGV_MAX - 4) many_extra.push_back("w" + std::to_string(i));
    }
    Argv capped{"simple"};
    capped.insert(capped.end(), many_extra.begin(), many_extra.end());
    // The gap pushes "tail" into a later piece of the 310-character line, where it becomes the
    // first word and so counts as a module name.
    std::string long_line = "simple" + std::string(300, ' ') + "tail";

    // In the quoting case 'a b' counts as one word, so 'a b', c and d are words two to four and
    // are dropped, while "e f" and the escaped "g h" arrive as the fifth and sixth.
    const std::vector<ListCase> cases = {
        {"comments and empty lines", "# a comment\n\n#digest\n   \nsimple\n", {{"simple"}}},
        {"words two to four are not passed", "digest x y z\n", {{"digest"}}},
        {"fifth word on is passed", "digest x y z extra more\n", {{"digest", "extra", "more"}}},
        {"quotes and escapes", "simple 'a b' c d \"e f\" g\\ h\n", {{"simple", "e f", "g h"}}},
        {"defined variable", "$QUARN_AUTH_TEST_MODULE\n", {{"simple"}}},
        {"undefined variable skips the line", "simple $QUARN_AUTH_TEST_UNDEFINED\ndigest\n", {{"digest"}}},
        {"shell operator skips the line", "simple | cat\ndigest\n", {{"digest"}}},
        {"no newline at the end", "simple", {{"simple"}}},
        {"argument vector is capped", many + "\n", {capped}},
        {"a long line is read in pieces", long_line + "\n", {{"simple"}, {"tail"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        authtest::write_file(list_, c.text);
        g_calls.clear();
        // Skipped lines do not fail the read: the result is 0 for every case, and only the
        // recorded calls tell them apart.
        EXPECT_EQ(qox_read_auth_module_cfg(nullptr, list_.c_str(), record_load), 0);
        std::vector<Argv> want;
        for (const auto& l : c.loads) want.push_back(expect(l[0], Argv(l.begin() + 1, l.end())));
        EXPECT_EQ(g_calls, want);
    }
    unsetenv("QUARN_AUTH_TEST_MODULE");
}

// A list must never run anything: every form of command substitution makes
// the line unusable, and the command is not run.
TEST_F(ModuleList, CommandSubstitutionIsNeverRun) {
    const std::vector<std::string> lines = {
        "$(touch " + marker_ + ")",
        "simple $(touch " + marker_ + ")",
        "simple `touch " + marker_ + "`",
        "simple \"$(touch " + marker_ + ")\"",
        "simple a b c ${X:-$(touch " + marker_ + ")}",
        "`touch " + marker_ + "`",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // The digest line after the bad one shows that only that line is dropped and reading goes
        // on. An empty call list would not tell a skipped line from a read that stopped.
        authtest::write_file(list_, line + "\ndigest\n");
        g_calls.clear();
        EXPECT_EQ(qox_read_auth_module_cfg(nullptr, list_.c_str(), record_load), 0);
        EXPECT_EQ(g_calls, std::vector<Argv>{expect("digest")});
        struct stat st;
        EXPECT_NE(stat(marker_.c_str(), &st), 0) << "a command in the module list ran";
    }
}

TEST_F(ModuleList, ByNameTakesTheFirstMatchingLineOnly) {
    authtest::write_file(list_, "simple\ndigest one two three first\ndigest x y z second\n");
    EXPECT_EQ(qox_read_auth_module_cfg("digest", list_.c_str(), record_load), 0);
    // The word "first" is the fifth on its line, which shows which of the two digest lines was
    // used.
    EXPECT_EQ(g_calls, std::vector<Argv>{expect("digest", {"first"})});

    g_calls.clear();
    EXPECT_EQ(qox_read_auth_module_cfg("nothere", list_.c_str(), record_load), -1);
    EXPECT_TRUE(g_calls.empty());

    // The first matching line decides, even when its load fails.
    g_load_result = -1;
    g_calls.clear();
    EXPECT_EQ(qox_read_auth_module_cfg("digest", list_.c_str(), record_load), -1);
    // One call means that the second digest line is not tried as a fallback.
    EXPECT_EQ(g_calls.size(), 1u);
    // Without a name, failed loads are no failure of the read.
    EXPECT_EQ(qox_read_auth_module_cfg(nullptr, list_.c_str(), record_load), 0);
}

TEST_F(ModuleList, MissingListFails) {
    // Unlike a failed load, a list that cannot be opened fails the read even without a name.
    EXPECT_EQ(qox_read_auth_module_cfg(nullptr, (sys_.root() + "/none").c_str(), record_load), -1);
    EXPECT_EQ(qox_read_auth_module_cfg("simple", (sys_.root() + "/none").c_str(), record_load), -1);
}

TEST_F(ModuleList, PrivateDirectoryListIsPreferred) {
    std::string priv = sys_.root() + "/service";
    std::filesystem::create_directories(priv);
    authtest::write_file(sys_.default_list(), "digest x y z from_default\n");

    // No list in the private directory: the default one.
    ASSERT_EQ(qox_auth_init("alpha", priv.c_str(), sys_.keys_dir().c_str()), 0);
    EXPECT_EQ(qox_read_auth_module_cfg(nullptr, nullptr, record_load), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].back(), "from_default");
    // The private directory given to the init is also handed to the module, as its third word.
    EXPECT_EQ(g_calls[0][2], priv);

    // Written after the init and found without another one, so the choice between the lists is
    // made at each read.
    authtest::write_file(priv + "/auth.modules", "digest x y z from_private\n");
    g_calls.clear();
    EXPECT_EQ(qox_read_auth_module_cfg(nullptr, nullptr, record_load), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].back(), "from_private");

    // A given path is used as it is.
    g_calls.clear();
    // The private list exists by now, yet the explicit path wins over it.
    EXPECT_EQ(qox_read_auth_module_cfg(nullptr, sys_.default_list().c_str(), record_load), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].back(), "from_default");
    // The settings outlive the test, so the ones from SetUp are put back in place of the private
    // directory.
    ASSERT_EQ(qox_auth_init("alpha", "", sys_.keys_dir().c_str()), 0);
}

}  // namespace
