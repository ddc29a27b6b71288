// The printers of quarn-s3-admin, line by line, from contexts made here.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qox/mem.h"
#include "s3admin.h"

namespace {

// Checks the text of the admin tool's printers without a cluster or a child process. Each test
// fills an s3_admin_ctx by hand, hands it to a printer through printed(), which captures the
// output in memory, and compares the result exactly. The context's command and error fields select
// what is printed, so a test can reuse one context by changing them between calls. Users and
// buckets go into the context's trees, whose entries are released with it in TearDown.
std::string printed(void (*fn)(FILE*, const s3_admin_ctx*), const s3_admin_ctx* ctx) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    fn(f, ctx);
    // The stream has to be closed before `buf` and `len` are read, because they are only brought
    // up to date by a flush or a close.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Orders the user tree by id as text, and so decides the order in which the rows are expected.
int cmp_user(const void* key, const rb_node* n) {
    return strcmp(static_cast<const char*>(key), rb_entry_const(n, s3_user_list_entry, link)->id);
}
int cmp_bucket(const void* key, const rb_node* n) {
    return strcmp(static_cast<const char*>(key), rb_entry_const(n, s3_bucket_meta, link)->name);
}

class S3AdminPrint : public ::testing::Test {
protected:
    void TearDown() override { s3_admin_ctx_release(&ctx_); }
    // Adds a user with its key pairs to the context, which then owns the entry. Ids must be unique
    // within a test, since the count goes up whatever the insertion finds.
    void add_user(const char* id, const char* email, std::vector<std::pair<std::string, std::string>> keys) {
        // Zeroed memory matters here: key_count starts at 0 and is used as the index of the next
        // pair.
        auto* e = static_cast<s3_user_list_entry*>(qox_zalloc(sizeof(s3_user_list_entry)));
        snprintf(e->id, sizeof e->id, "%s", id);
        snprintf(e->email, sizeof e->email, "%s", email);
        for (auto& [k, s] : keys) {
            // The sizes 21 and 41 are the 20 and 40 characters of a key id and a secret, plus the
            // terminating null.
            snprintf(e->keys[e->key_count].access_key, 21, "%s", k.c_str());
            snprintf(e->keys[e->key_count].secret_key, 41, "%s", s.c_str());
            e->key_count++;
        }
        // The id is the tree's key, so it must be filled in before the insertion.
        qox_rb_insert(&ctx_.users.set, &e->link, e->id, cmp_user);
        ctx_.users.count++;
    }
    s3_admin_ctx ctx_{};
};

TEST_F(S3AdminPrint, QueryUsers) {
    ctx_.command = "query-users";
    // Added before the user with the lower id, to show that the order of the rows comes from the
    // tree and not from the order of insertion.
    add_user("9000000000000001", "two@example.com",
             {{"9000000000000001AAAA", std::string(40, 'x')}, {"9000000000000001BBBB", std::string(40, 'y')}});
    // A user without keys still gets a row, with "-" in both key columns. A second pair, as above,
    // gets a row of its own with id and e-mail left blank.
    add_user("8000000000000001", "none@example.com", {});
    const std::string want =
        "Total 2 users\n"
        "\n"
        "      S3 USER ID      S3 ACCESS KEY ID                      S3 SECRET ACCESS KEY  S3 USER EMAIL\n"
        "8000000000000001                     -                                         -  none@example.com\n"
        "9000000000000001  9000000000000001AAAA                                       ***  two@example.com\n"
        "                  9000000000000001BBBB                                       ***  \n";
    EXPECT_EQ(printed(s3admin_print_user, &ctx_), want);
    // With the flag set the full secret replaces "***". The row searched for is that of the second
    // pair, so it ends in two spaces and an empty e-mail.
    ctx_.flags |= S3_ADMIN_SHOW_SECRETS;
    EXPECT_NE(printed(s3admin_print_user, &ctx_).find("  " + std::string(40, 'y') + "  \n"), std::string::npos);
}

TEST_F(S3AdminPrint, ResultsAndFailures) {
    ctx_.command = "create-user";
    snprintf(ctx_.email, sizeof ctx_.email, "a@b.c");
    snprintf(ctx_.user_id, sizeof ctx_.user_id, "8123456789abcdef");
    snprintf(ctx_.access_key, sizeof ctx_.access_key, "8123456789abcdefK3Y0");
    snprintf(ctx_.secret_key, sizeof ctx_.secret_key, "%s", std::string(40, 'Z').c_str());
    EXPECT_EQ(printed(s3admin_print_user, &ctx_),
              "Created user: email=a@b.c,user id=8123456789abcdef\n"
              "Key pair[0]: access key id=8123456789abcdefK3Y0, secret access key=" + std::string(40, 'Z') + "\n");
    // A non-zero error replaces the normal result with the failure line, although all the result
    // fields are still filled in. Both printers must do so.
    ctx_.error = 72;
    EXPECT_EQ(printed(s3admin_print_user, &ctx_), "Command=create-user failed with error=72\n");
    ctx_.command = "delete-bucket";
    EXPECT_EQ(printed(s3admin_print_bucket, &ctx_), "Command=delete-bucket failed with error=72\n");
    // Cleared so that the same context prints results again. The user id set at the top then
    // serves as the new owner.
    ctx_.error = 0;
    snprintf(ctx_.bucket.name, sizeof ctx_.bucket.name, "logs");
    EXPECT_EQ(printed(s3admin_print_bucket, &ctx_), "Deleted bucket logs\n");
    ctx_.command = "change-bucket-owner";
    EXPECT_EQ(printed(s3admin_print_bucket, &ctx_), "Changed owner of the bucket logs. New owner 8123456789abcdef\n");
}

TEST_F(S3AdminPrint, BucketTableAndTimes) {
    ctx_.command = "list-all-buckets";
    auto* b = static_cast<s3_bucket_meta*>(qox_zalloc(sizeof(s3_bucket_meta)));
    snprintf(b->name, sizeof b->name, "b1");
    snprintf(b->owner_id_text, sizeof b->owner_id_text, "8123456789abcdef");
    // Time 0 must print as a real date, the start of 1970, not as a missing one.
    b->creation_time = 0;
    b->versioning = 7;
    // This is 2 to the power of 40, too large for 32 bits, so a printer that narrowed the size
    // would fail here.
    b->total_size = 1099511627776ull;
    qox_rb_insert(&ctx_.buckets.set, &b->link, b->name, cmp_bucket);
    // Set by hand because the entry goes into the tree directly; the "Total" line is expected to
    // agree with it.
    ctx_.buckets.count = 1;
    // 61 spaces, which with the two characters of "b1" fill the 63 columns of the bucket name. The
    // heading does the same with 6 + 57.
    const std::string pad63 = std::string(61, ' ');
    EXPECT_EQ(printed(s3admin_print_buckets, &ctx_),
              "Total 1 buckets\n\n"
              "BUCKET" + std::string(57, ' ') + "             OWNER             CREATION_DATE  VERSIONING     TOTAL SIZE, BYTES\n"
              "b1" + pad63 + "  8123456789abcdef  1970-01-01T00:00:00.000Z        none         1099511627776\n");

    char t[64];
    s3admin_format_time(1700000000, t, sizeof t);
    EXPECT_STREQ(t, "2023-11-14T22:13:20.000Z");
    s3admin_format_time(INT64_MAX, t, sizeof t);    // a damaged record: shown, never fatal
    EXPECT_STREQ(t, "-");
}

TEST_F(S3AdminPrint, PermissionRows) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The name is padded to the given width and two spaces follow: 8 characters in a width of 18
    // leave 12 spaces before the first mark. READ and WRITE_ACP set only the first and last
    // columns.
    print_perm_str(f, "AllUsers", 18, S3_PERM_READ | S3_PERM_WRITE_ACP);
    // A name that fills its width exactly keeps just the two separating spaces, and full control
    // marks all four columns.
    print_perm_str(f, "8123456789abcdef", 16, S3_PERM_FULL_CONTROL);
    fclose(f);
    EXPECT_EQ(std::string(buf, len),
              "AllUsers            +     -      -         +        \n"
              "8123456789abcdef  +     +      +         +        \n");
    free(buf);
}

}  // namespace
