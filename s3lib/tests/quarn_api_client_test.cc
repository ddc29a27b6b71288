// The command-line test client (tests/support) against the two name
// servers and two object servers: put, get, ls, stat and rm of files.
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "quarn_api_test_util.h"

namespace {

using namespace qapi;

// Runs the client program once per command as a separate process, against the servers that
// DataCluster provides. Exit status is checked for every command, and the printed text for ls and
// stat. Files written by file() are put, fetched into one reused output path and compared through
// slurp(), and removal comes last because the other commands need the objects.
class ApiClient : public ::testing::Test, public DataCluster {
protected:
    // Run the client; its exit status, its output in *out.
    int client(const std::vector<std::string>& args, std::string* out = nullptr) {
        StartOptions so;
        so.log_file = false;
        Daemon& d = sys_.start("tests/support/quarn-test-client", args, so);
        // The output is collected only after the exit, when it is complete.
        int rc = d.wait_exit(120s);
        if (out) *out = d.log();
        return rc;
    }
    std::string file(const std::string& name, size_t size, uint32_t seed) {
        std::string path = sys_.path("/" + name);
        // The seed fixes the content, so each run stores the same bytes.
        std::mt19937 gen(seed);
        std::string data(size, '\0');
        for (auto& c : data) c = static_cast<char>(gen());
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
};

TEST_F(ApiClient, PutGetListStatRemove) {
    const std::string big = file("big", 700001, 1), small = file("small", 17, 2), empty = file("empty", 0, 3);
    EXPECT_EQ(client({"put", "dir/big", big, "5a"}), 0);
    EXPECT_EQ(client({"put", "dir/small", small, "5a"}), 0);
    EXPECT_EQ(client({"put", "dir/empty", empty}), 0);
    for (auto [name, path] : {std::pair{"dir/big", big}, std::pair{"dir/small", small}, std::pair{"dir/empty", empty}}) {
        const std::string out = sys_.path("/out");
        ASSERT_EQ(client({"get", name, out}), 0) << name;
        EXPECT_EQ(slurp(out), slurp(path)) << name;
    }
    std::string out;
    ASSERT_EQ(client({"ls", "dir/"}, &out), 0);
    EXPECT_NE(out.find("dir/big\n"), std::string::npos) << out;
    EXPECT_NE(out.find("dir/empty\ndir/small\n"), std::string::npos) << out;
    ASSERT_EQ(client({"stat", "5a"}, &out), 0);
    // Only big and small were put with id 5a: 700001 + 17 = 700018 bytes. The id is hexadecimal
    // and printed with 16 digits.
    EXPECT_NE(out.find("000000000000005a 700018 "), std::string::npos) << out;

    EXPECT_EQ(client({"rm", "dir/big"}), 0);
    EXPECT_EQ(client({"get", "dir/big", sys_.path("/out")}), 8);
    // Removing a name that is already gone ends with the same status 8 as getting it.
    EXPECT_EQ(client({"rm", "dir/big"}), 8);
    EXPECT_EQ(client({"frobnicate"}), 255);
}

}  // namespace
