// The real quarn-s3-admin program: its option checks, and every command
// against real name and object servers behind the stand-in agent, with the
// output compared line by line with the tool's formats (generated ids and
// keys taken from the output where the tool drew them).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <future>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "s3_admin_test_util.h"
#include "s3admin.h"

// Runs the built admin program as a child process and compares its exit status, standard output
// and log with expected text. run_admin carries every run: it feeds standard input, drains
// standard output and returns both streams with the status. The option tests call it directly,
// with no cluster started, while the S3AdminCli fixture starts a cluster and adds a log file and
// level to each command. Its single test is one long story in which later steps depend on the
// users, keys and buckets that earlier steps left. Expected text is built by usage() and fmt(),
// with generated ids and keys copied from the program's own output.
extern char** environ;

namespace {

using namespace s3admin_test;

// Reads the file to its end in blocks. A file that can't be opened gives an empty string, so a
// caller searching for text then fails on the missing text, not here.
std::string read_text(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

// The result of one run. The status stays -1 if the pipes or the spawn fail, a value no finished
// child can give, so such a run never passes for an exit with 0 or 255.
struct AdminRun {
    int status = -1;        // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Run the tool with `args`, `input` on its standard input.
AdminRun run_admin(const std::vector<std::string>& args, const std::string& input = "") {
    AdminRun r;
    // The option test calls run_admin from several threads at once. The process id and this atomic
    // counter give each run its own error file, so no run truncates another's.
    static std::atomic<int> seq{0};
    const std::string err_file =
        testing::TempDir() + "s3admin.stderr." + std::to_string(getpid()) + "." + std::to_string(seq++);
    // Both pipes are close-on-exec because other threads may spawn children at the same moment. If
    // a stray child inherited a write end, the reader of that pipe would not see end of file until
    // that child had ended too.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made in the child don't keep the close-on-exec flag, so descriptors 0 and 1
    // survive the exec while the original pipe ends close.
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Errors go to a file, not to a third pipe. Only one stream has to be drained while the child
    // runs, so the child can't block on a full error pipe that nobody reads.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> full{binary("s3admin/quarn-s3-admin")};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `full`, so `full` must not grow or change from here until
    // the spawn. The list ends with a null pointer, as exec requires.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and does no PATH search, so argv[0] has to be
    // the path of the program.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // The parent must drop its copy of the write end before reading. Otherwise the read loop below
    // would never reach end of file, even after the child had exited.
    close(out[1]);
    if (rc == 0) {
        // Written only when a child exists: with the read end closed on this side and no child
        // holding it, the write would raise SIGPIPE. All input goes out before any output is read,
        // so it should be short enough for the pipe to hold; the tests send one line.
        if (!input.empty() && write(in[1], input.data(), input.size()) != ssize_t(input.size())) ADD_FAILURE();
    }
    // Closing the write end gives the child end of file, also when there was no input.
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(out[0]);
    // After a failed spawn there is no child to wait for. The result goes back with status -1 and
    // both texts empty.
    if (rc != 0) return r;
    int st = 0;
    // A signal may interrupt the wait. It is repeated then, since `st` is only filled in once the
    // child has been reaped.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 255 gives 255; one killed by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = read_text(err_file);
    unlink(err_file.c_str());
    return r;
}

// Gets the expected help text by calling the tool's own s3admin_usage on a memory stream. Closing
// the stream flushes it and adds the terminating null, so the text must stay shorter than the
// buffer.
std::string usage() {
    char buf[8192];
    FILE* f = fmemopen(buf, sizeof buf, "w");
    s3admin_usage(f);
    fclose(f);
    return buf;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments of each call against its format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats as printf does into a fixed buffer. Text beyond 4095 characters would be cut, which is
// ample for the few table rows built per call.
std::string fmt(const char* f, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ---- option checks (no cluster: the tool stops before its API) ------------------------------

TEST(S3AdminOptions, RefusedWithMessageAndUsage) {
    // The well-formed values the cases depart from: an id of 16 hex digits, a key id of 20
    // characters that begins with the user id, and a secret of 40. So id + "ABC" is a key id one
    // character short, and secret + "x" is one too long.
    const std::string id = "0123456789abcdef", key = id + "ABCD", secret(40, 's');
    // One refused command line. The full expected output is `message` followed by the usage text,
    // so the empty message of the last case means that the usage alone is printed.
    struct Case {
        std::vector<std::string> args;
        std::string message;    // what precedes the usage
    } cases[] = {
        {{}, "User management command not specified\n\n"},
        {{"-c", "make-coffee"}, "Bad user management cmd\n\n"},
        {{"-c", "query-user-info", "-i", "0123456789abcde"}, "Bad user id format\n\n"},
        {{"-c", "query-user-info", "-i", "0123456789abcdeg"}, "Bad user id format\n\n"},
        {{"-c", "query-user-info", "-i", "-1-1-1-1-1-1-1-1"}, "Bad user id format\n\n"},
        {{"-c", "query-user-info", "-e", std::string(255, 'e')}, "Bad user email format\n\n"},
        {{"-c", "revoke-access-key", "-i", id, "-k", id + "ABC"}, "Bad access key id format\n\n"},
        {{"-c", "create-user", "-p", "-i", id, "-k", key, "-s", secret + "x"}, "Bad secret access key format\n\n"},
        {{"-c", "query-bucket-info", "-b", "ab"}, "Bucket with such name can't exist\n"},
        {{"-c", "query-bucket-info", "-b", "a/b/c"}, "Bucket with such name can't exist\n"},
        {{"-c", "create-user", "-e", "x@y", "-i", id}, "User supplied credentials can't be used for create-user command\n\n"},
        {{"-c", "create-user", "-p", "-e", "x@y", "-i", id, "-k", key},
         "If -p option is specified then user id, access key id and secret key should be supplied as a command line "
         "arguments\n\n"},
        {{"-c", "create-user", "-p", "-e", "x@y", "-i", id, "-k", "fedcba9876543210ABCD", "-s", secret},
         "First 16 symbols of access key id should be equal to the user id\n\n"},
        {{"-c", "create-user"}, "User email should be specified to perform create-user operation\n\n"},
        {{"-c", "delete-user", "-i", id, "-e", "x@y"}, "Specify user email or user id for delete_user operation\n\n"},
        {{"-c", "delete-user"}, "Specify user email or user id for delete_user operation\n\n"},
        {{"-c", "query-user-info"}, "Specify user id or user email for query_user_by_id operation\n\n"},
        {{"-c", "gen-access-key"}, "Specify user id or user email for gen_access_key operation\n\n"},
        {{"-c", "revoke-access-key", "-i", id},
         "Specify user id or user email to identify the user and access key id to identify the key pair that should "
         "be revoked for revoke_access_key operation\n\n"},
        {{"-c", "query-bucket-info"}, "Specify bucket name for query-bucket-info command\n\n"},
        {{"-c", "delete-bucket"}, "Specify bucket name for delete-bucket command\n\n"},
        {{"-c", "change-bucket-owner", "-b", "bucket1"}, ""},
    };
    const std::string u = usage();
    std::vector<std::future<AdminRun>> runs;
    // The runs go in parallel, each on its own thread. The lambda holds a reference to its case,
    // which is sound because the array outlives the futures.
    for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&c] { return run_admin(c.args); }));
    // Results are collected in case order, whatever order the runs end in, and the expectations
    // run on the test's own thread.
    for (size_t i = 0; i < std::size(cases); i++) {
        AdminRun r = runs[i].get();
        // The arguments joined with spaces, shown on failure to tell which case went wrong.
        std::string shown;
        for (auto& a : cases[i].args) shown += a + " ";
        EXPECT_EQ(r.status, 255) << shown;
        EXPECT_EQ(r.out, cases[i].message + u) << shown;
    }
    // A secret too short on standard input is refused too.
    AdminRun r = run_admin({"-c", "create-user", "-p", "-e", "x@y", "-i", id, "-k", key, "-s", "-"}, "short\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Bad secret access key format\n\n" + u);
}

TEST(S3AdminOptions, HelpAndUnknownOption) {
    AdminRun h = run_admin({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, usage());
    // rfind with position 0 can only match at the start, so this tests for a prefix. The literal
    // texts here matter because the comparison above takes both sides from the same usage
    // function.
    EXPECT_EQ(h.out.rfind("S3 user administration tool.\nUsage: quarn-s3-admin [options...]\nOptions:\n", 0), 0u);
    EXPECT_NE(h.out.find("User id specified as a 16-symbol hexadecimal string,"), std::string::npos);
    EXPECT_NE(h.out.find("exceeded its limit of 2 key pairs."), std::string::npos);

    // A command on a host without a cluster: the API does not start (255).
    const std::string empty = testing::TempDir() + "s3admin-no-cluster-" + std::to_string(getpid());
    mkdir(empty.c_str(), 0700);
    // run_admin passes this process's environment on, so the variable reaches the child. It is not
    // unset, so the run with the unknown option below sees it too.
    setenv("QUARN_SYSROOT", empty.c_str(), 1);
    AdminRun n = run_admin({"-c", "query-users"});
    EXPECT_EQ(n.status, 255);
    EXPECT_EQ(n.out, "");
    EXPECT_NE(n.err.find("Failed to initialize API"), std::string::npos) << n.err;
    rmdir(empty.c_str());

    // A bad option letter must give a status other than 0 and other than 255, the status of
    // refused arguments. The message test also rules out a run that never started, whose -1 would
    // satisfy both status checks but whose error text is empty.
    AdminRun x = run_admin({"-c", "query-users", "-x"});
    EXPECT_NE(x.status, 0);
    EXPECT_NE(x.status, 255);
    EXPECT_NE(x.err.find("Unknown option - ?"), std::string::npos) << x.err;
}

// ---- commands against a cluster -------------------------------------------------------------

class S3AdminCli : public ::testing::Test {
protected:
    // A fatal failure inside start() only leaves that function, so it has to be asked for here
    // before going on. The test's own Api is then polled until it is ready, since put_all and list
    // use it directly, without the tool.
    void SetUp() override {
        cluster_.start();
        if (HasFatalFailure()) return;
        api_ = std::make_unique<Api>();
        ASSERT_TRUE(eventually([&] { return api_->ready(); }));
    }
    // The Api goes first, while the cluster still exists. The server logs are printed only after a
    // failure, to keep a passing run quiet.
    void TearDown() override {
        api_.reset();
        if (HasFailure()) printf("%s\n", cluster_.logs().c_str());
    }
    // Runs one command with the log at level 9 and expects exit 0. That holds for commands the
    // cluster refuses as well: they print a failure line but still exit 0, so callers must check
    // the output.
    AdminRun admin(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.end(), {"-l", log_, "-d", "9"});
        AdminRun r = run_admin(args, input);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    }

    // Declared first because log_ takes its path from it during construction. It is also destroyed
    // last, after api_.
    Cluster cluster_;
    std::unique_ptr<Api> api_;
    std::string log_ = cluster_.sys().path("/logs/s3admin.log");
};

TEST_F(S3AdminCli, Commands) {
    // Collects each secret of the test, two of alice and one of bob, for the log search at the
    // end.
    std::vector<std::string> secrets;
    std::smatch m;

    // Generated credentials.
    AdminRun r = admin({"-c", "create-user", "-e", "alice@example.com"});
    const std::regex created(
        "Created user: email=alice@example\\.com,user id=([89a-f][0-9a-f]{15})\n"
        "Key pair\\[0\\]: access key id=(([0-9a-f]{16})[0-9A-Z]{4}), secret access key=([A-Za-z0-9]{40})\n");
    ASSERT_TRUE(std::regex_match(r.out, m, created)) << r.out;
    // The groups are 1 the user id, 2 the whole access key id, 3 its first 16 characters and 4 the
    // secret. They are copied now because `m` points into r.out, which the next command
    // overwrites.
    const std::string alice = m[1], alice_key = m[2], alice_secret = m[4];
    EXPECT_EQ(std::string(m[3]), alice);
    secrets.push_back(alice_secret);

    // Given credentials, the secret from standard input.
    const std::string bob = "0123456789abcdef", bob_key = bob + "B0B0", bob_secret = std::string(20, 'b') + "0123456789ABCDEFGHIJ";
    // The secret is sent with a newline, yet the expected output has exactly its 40 characters:
    // the line end must not become part of it.
    r = admin({"-c", "create-user", "-p", "-i", bob, "-k", bob_key, "-s", "-", "-e", "bob@example.com"}, bob_secret + "\n");
    EXPECT_EQ(r.out, fmt("Created user: email=%s,user id=%s\nKey pair[0]: access key id=%s, secret access key=%s\n",
                         "bob@example.com", bob.c_str(), bob_key.c_str(), bob_secret.c_str()));
    secrets.push_back(bob_secret);

    // query-users, without and with -a.
    const std::string head = fmt("%*s  %*s  %*s  %s\n", 16, "S3 USER ID", 20, "S3 ACCESS KEY ID", 40,
                                 "S3 SECRET ACCESS KEY", "S3 USER EMAIL");
    // Builds the expected table for both users, bob's row first. With `show` false each secret is
    // replaced by "***", padded to the same 40 columns.
    auto users = [&](bool show) {
        std::string s = "Total 2 users\n\n" + head;
        s += fmt("%s  %*s  %*s  %s\n", bob.c_str(), 20, bob_key.c_str(), 40, show ? bob_secret.c_str() : "***",
                 "bob@example.com");
        s += fmt("%s  %*s  %*s  %s\n", alice.c_str(), 20, alice_key.c_str(), 40, show ? alice_secret.c_str() : "***",
                 "alice@example.com");
        return s;
    };
    // The rows are expected in order of user id. Generated ids start with 8 to f, as the pattern
    // above demands, so bob's id, which starts with 0, sorts first in every run.
    ASSERT_LT(bob, alice);
    EXPECT_EQ(admin({"-c", "query-users"}).out, users(false));
    EXPECT_EQ(admin({"-c", "query-users", "-a"}).out, users(true));

    // query-user-info by id and by e-mail.
    EXPECT_EQ(admin({"-c", "query-user-info", "-i", alice}).out,
              fmt("Query user: user id=%s, user email=alice@example.com\n"
                  "Key pair[0]: access key id=%s, secret access key=%s\n",
                  alice.c_str(), alice_key.c_str(), alice_secret.c_str()));
    EXPECT_EQ(admin({"-c", "query-user-info", "-e", "bob@example.com"}).out,
              fmt("Query user: user id=%s, user email=bob@example.com\n"
                  "Key pair[0]: access key id=%s, secret access key=%s\n",
                  bob.c_str(), bob_key.c_str(), bob_secret.c_str()));

    // A second pair; a third is refused (failure line, exit 0).
    r = admin({"-c", "gen-access-key", "-e", "alice@example.com"});
    const std::regex generated("Generate access key: user id=" + alice + ", access key id=(" + alice +
                               "[0-9A-Z]{4}), secret access key=([A-Za-z0-9]{40})\n");
    ASSERT_TRUE(std::regex_match(r.out, m, generated)) << r.out;
    // Copied before the next command replaces r.out, as with the first pair.
    const std::string alice_key2 = m[1], alice_secret2 = m[2];
    secrets.push_back(alice_secret2);
    r = admin({"-c", "gen-access-key", "-i", alice});
    // The output only has the error number; the reason is looked for in the log.
    EXPECT_EQ(r.out, "Command=gen-access-key failed with error=30\n");
    EXPECT_NE(read_text(log_).find("Maximum number of access key pairs already exists"), std::string::npos);

    // Revoke the first pair: the second is left, at index 0.
    EXPECT_EQ(admin({"-c", "revoke-access-key", "-i", alice, "-k", alice_key}).out,
              fmt("Revoke access key: user id=%s, access key id=%s\n", alice.c_str(), alice_key.c_str()));
    EXPECT_EQ(admin({"-c", "query-user-info", "-i", alice}).out,
              fmt("Query user: user id=%s, user email=alice@example.com\n"
                  "Key pair[0]: access key id=%s, secret access key=%s\n",
                  alice.c_str(), alice_key2.c_str(), alice_secret2.c_str()));

    // Buckets as the gateway writes them: "photos" of alice with group and
    // user grants and five objects of 1000 bytes, "docs" of bob.
    s3_acl acl{};
    init_acl_container(&acl);
    set_default_acl(&acl);
    // Each grant gives one row of the ACL table checked below: AllUsers has only READ,
    // AuthenticatedUsers has READ and WRITE, and bob has only READ_ACP. The groups print in the
    // opposite order to the one they are added in.
    acl_container_add_grant(&acl, nullptr, S3_PERM_READ, nullptr, S3_GROUP_ALL_USERS);
    acl_container_add_grant(&acl, nullptr, S3_PERM_READ | S3_PERM_WRITE, nullptr, S3_GROUP_AUTHENTICATED);
    acl_container_add_grant(&acl, bob.c_str(), S3_PERM_READ_ACP, "bob", S3_GROUP_NONE);
    std::vector<Rec> recs = bucket_records("photos", alice, "alice@example.com", 0x5151, 1700000000, 1, &acl);
    release_acl_container(&acl);
    for (auto& x : bucket_records("docs", bob, "bob@example.com", 0x5252, 1600000000, 2)) recs.push_back(x);
    // The objects carry the same 0x5151 as the record of "photos". Five of 1000 bytes give the
    // total of 5000 expected below, while "docs" has no objects and shows 0.
    for (int i = 0; i < 5; i++) recs.push_back(Rec{"/b/photos/img" + std::to_string(i), 10, "", 0, 1000, 0x5151});
    ASSERT_TRUE(put_all(*api_, recs).empty());

    // Alice owns a bucket: not deleted.
    EXPECT_EQ(admin({"-c", "delete-user", "-i", alice}).out,
              "Can't delete user that owns any buckets, delete user's buckets and retry this operation\n"
              "Command=delete-user failed with error=30\n");

    // list-all-buckets.
    const std::string bhead = fmt("%-*s  %*s  %*s  %s  %*s\n", 63, "BUCKET", 16, "OWNER", 24, "CREATION_DATE",
                                  "VERSIONING", 20, "TOTAL SIZE, BYTES");
    EXPECT_EQ(admin({"-c", "list-all-buckets"}).out,
              "Total 2 buckets\n\n" + bhead +
                  fmt("%-*s  %.*s  %*s  %*s  %*ld\n", 63, "docs", 16, bob.c_str(), 24, "2020-09-13T12:26:40.000Z", 10,
                      "suspended", 20, 0L) +
                  fmt("%-*s  %.*s  %*s  %*s  %*ld\n", 63, "photos", 16, alice.c_str(), 24, "2023-11-14T22:13:20.000Z",
                      10, "enabled", 20, 5000L));
    EXPECT_EQ(admin({"-c", "list-all-buckets", "-e", "bob@example.com"}).out,
              "Total 1 buckets\n\n" + bhead +
                  fmt("%-*s  %.*s  %*s  %*s  %*ld\n", 63, "docs", 16, bob.c_str(), 24, "2020-09-13T12:26:40.000Z", 10,
                      "suspended", 20, 0L));

    // query-bucket-info with its ACL table.
    EXPECT_EQ(admin({"-c", "query-bucket-info", "-b", "photos"}).out,
              fmt("%-*s  %-*s  %-*s  %-*s  %-*s\n", 6, "BUCKET", 16, "OWNER", 24, "CREATION_DATE", 10, "VERSIONING", 20,
                  "TOTAL SIZE, BYTES") +
                  fmt("%-*s  %-*s  %-*s  %-*s  %-*ld\n\n", 6, "photos", 16, alice.c_str(), 24,
                      "2023-11-14T22:13:20.000Z", 10, "enabled", 20, 5000L) +
                  "BUCKET ACL\n\n"
                  "GROUP GRANT         READ  WRITE  READ_ACP  WRITE_ACP\n\n"
                  "AuthenticatedUsers  +     +      -         -        \n"
                  "AllUsers            +     -      -         -        \n"
                  "S3 USER GRANT     READ  WRITE  READ_ACP  WRITE_ACP\n" +
                  fmt("%-16s  +     +      +         +        \n", alice.c_str()) +
                  fmt("%-16s  -     -      +         -        \n", bob.c_str()));

    // change-bucket-owner to bob by e-mail; then delete-bucket; then alice
    // can go.
    EXPECT_EQ(admin({"-c", "change-bucket-owner", "-b", "photos", "-e", "bob@example.com"}).out,
              fmt("Changed owner of the bucket photos. New owner %s\n", bob.c_str()));
    // The first 17 characters are the count line and the blank line after it. Bob now owns
    // "photos" as well as "docs".
    EXPECT_EQ(admin({"-c", "list-all-buckets", "-i", bob}).out.substr(0, 17), "Total 2 buckets\n\n");
    EXPECT_EQ(admin({"-c", "delete-bucket", "-b", "photos"}).out, "Deleted bucket photos\n");
    // Deleting the bucket must take its five objects along, so the test lists the names directly
    // through its own Api.
    EXPECT_TRUE(list(*api_, "/b/photos/").empty());
    // The same command was refused while alice owned "photos". It succeeds now that she owns no
    // bucket.
    EXPECT_EQ(admin({"-c", "delete-user", "-i", alice}).out, fmt("Deleted user: user id=%s\n", alice.c_str()));
    EXPECT_EQ(admin({"-c", "query-user-info", "-i", alice}).out, "Command=query-user-info failed with error=8\n");
    EXPECT_EQ(admin({"-c", "query-bucket-info", "-b", "photos"}).out, "Command=query-bucket-info failed with error=8\n");

    // Nothing secret in the log the tool wrote at its highest level, nor in
    // the servers' logs.
    const std::string logs = read_text(log_) + cluster_.logs();
    // Shows that the log really holds traces of the requests. Without this, an empty or unreadable
    // log would pass the search for secrets.
    EXPECT_NE(logs.find("buff=/u/e/alice@example.com"), std::string::npos);
    for (const auto& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << "secret in a log";
}

}  // namespace
