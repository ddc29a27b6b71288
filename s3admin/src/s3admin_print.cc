// The result printers of quarn-s3-admin.
#include <cstring>
#include <ctime>

#include "s3admin.h"

namespace {

// A value other than the two named states reads as "none".
const char* versioning_word(uint32_t v) {
    return v == S3_VERSIONING_ENABLED ? "enabled" : v == S3_VERSIONING_SUSPENDED ? "suspended" : "none";
}

// A null command matches nothing, so the printers can call this without a check of their own.
bool is(const s3_admin_ctx* ctx, const char* cmd) { return ctx->command && strcmp(ctx->command, cmd) == 0; }

// True means the error line has been printed and the caller must stop, since the result fields are
// not to be shown after a failure.
bool failed(FILE* out, const s3_admin_ctx* ctx) {
    if (!ctx->error) return false;
    fprintf(out, "Command=%s failed with error=%d\n", ctx->command ? ctx->command : "", ctx->error);
    return true;
}

void print_users(FILE* out, const s3_admin_ctx* ctx) {
    // Among the printers here, just this listing looks at the flag; the single-user results print
    // their secrets without it.
    const bool show = ctx->flags & S3_ADMIN_SHOW_SECRETS;
    fprintf(out, "Total %d users\n\n", static_cast<int>(ctx->users.count));
    // The widths 16, 20 and 40 are repeated in the rows below and must change together, or the
    // columns no longer line up.
    fprintf(out, "%*s  %*s  %*s  %s\n", 16, "S3 USER ID", 20, "S3 ACCESS KEY ID", 40, "S3 SECRET ACCESS KEY",
            "S3 USER EMAIL");
    for (rb_node* n = rb_first(&ctx->users.set); n; n = rb_next(n)) {
        const auto* e = rb_entry(n, s3_user_list_entry, link);
        // A user without keys still gets a row, with "-" in both key columns.
        if (e->key_count == 0) {
            fprintf(out, "%s  %*s  %*s  %s\n", e->id, 20, "-", 40, "-", e->email);
            continue;
        }
        // The first pair shares the line with the id and email; further pairs follow on lines with
        // a blank id. A hidden secret is padded to 40 as well, so the columns hold.
        fprintf(out, "%s  %*s  %*s  %s\n", e->id, 20, e->keys[0].access_key, 40,
                show ? e->keys[0].secret_key : "***", e->email);
        // The second bound keeps the loop inside the keys array even if the count is larger than
        // the array.
        for (uint32_t i = 1; i < e->key_count && i < S3_MAX_KEY_PAIRS; i++)
            fprintf(out, "%*s  %*s  %*s  %s\n", 16, "", 20, e->keys[i].access_key, 40,
                    show ? e->keys[i].secret_key : "***", "");
    }
}

}  // namespace

void s3admin_format_time(int64_t t, char* buf, size_t size) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // gmtime_r fails when the year does not fit, and strftime returns 0 when the buffer is too
    // small; both end in "-". The time has whole seconds, so the milliseconds are a fixed .000: 0
    // gives 1970-01-01T00:00:00.000Z, 24 characters.
    if (!gmtime_r(&tt, &tm) || strftime(buf, size, "%Y-%m-%dT%T.000Z", &tm) == 0) snprintf(buf, size, "-");
}

void print_perm_str(FILE* out, const char* name, int width, uint8_t perm) {
    auto mark = [&](uint8_t bit) { return (perm & bit) ? "+" : "-"; };
    // The widths 4, 5, 8 and 9 are the lengths of READ, WRITE, READ_ACP and WRITE_ACP, so the
    // marks stand under those headings. READ and READ_ACP alone give "+", "-", "+", "-".
    fprintf(out, "%-*s  %-*s  %-*s  %-*s  %-*s\n", width, name, 4, mark(S3_PERM_READ), 5, mark(S3_PERM_WRITE), 8,
            mark(S3_PERM_READ_ACP), 9, mark(S3_PERM_WRITE_ACP));
}

void s3admin_print_user(FILE* out, const s3_admin_ctx* ctx) {
    if (failed(out, ctx)) return;
    // One printer serves the user commands, so the command name picks the text.
    if (is(ctx, "create-user")) {
        fprintf(out, "Created user: email=%s,user id=%s\n", ctx->email, ctx->user_id);
        fprintf(out, "Key pair[0]: access key id=%s, secret access key=%s\n", ctx->access_key, ctx->secret_key);
    } else if (is(ctx, "delete-user")) {
        fprintf(out, "Deleted user: user id=%s\n", ctx->user_id);
    } else if (is(ctx, "query-user-info")) {
        char id[S3_USER_ID_LEN + 1];
        user_id_bin_to_hex(ctx->user.id, id);
        // The precision bounds the read of the email to S3_EMAIL_MAX bytes, even where no zero
        // ends it.
        fprintf(out, "Query user: user id=%s, user email=%.*s\n", id, static_cast<int>(S3_EMAIL_MAX), ctx->user.email);
        for (uint32_t i = 0; i < ctx->user.key_count && i < S3_MAX_KEY_PAIRS; i++)
            fprintf(out, "Key pair[%d]: access key id=%s, secret access key=%s\n", static_cast<int>(i),
                    ctx->user.keys[i].access_key, ctx->user.keys[i].secret_key);
    } else if (is(ctx, "query-users")) {
        print_users(out, ctx);
    } else if (is(ctx, "gen-access-key")) {
        fprintf(out, "Generate access key: user id=%s, access key id=%s, secret access key=%s\n", ctx->user_id,
                ctx->access_key, ctx->secret_key);
    } else if (is(ctx, "revoke-access-key")) {
        fprintf(out, "Revoke access key: user id=%s, access key id=%s\n", ctx->user_id, ctx->access_key);
    }
}

void s3admin_print_buckets(FILE* out, const s3_admin_ctx* ctx) {
    if (failed(out, ctx)) return;
    fprintf(out, "Total %d buckets\n\n", static_cast<int>(ctx->buckets.count));
    fprintf(out, "%-*s  %*s  %*s  %s  %*s\n", 63, "BUCKET", 16, "OWNER", 24, "CREATION_DATE", "VERSIONING", 20,
            "TOTAL SIZE, BYTES");
    for (rb_node* n = rb_first(&ctx->buckets.set); n; n = rb_next(n)) {
        const auto* b = rb_entry(n, s3_bucket_meta, link);
        char when[64];
        s3admin_format_time(b->creation_time, when, sizeof when);
        // The owner's precision of 16 cuts a longer text but does not pad a shorter one, unlike
        // the widths around it.
        fprintf(out, "%-*s  %.*s  %*s  %*s  %*ld\n", 63, b->name, 16, b->owner_id_text, 24, when, 10,
                versioning_word(b->versioning), 20, static_cast<long>(b->total_size));
    }
}

void s3admin_print_bucket(FILE* out, const s3_admin_ctx* ctx) {
    if (failed(out, ctx)) return;
    const s3_bucket_meta& b = ctx->bucket;
    if (is(ctx, "query-bucket-info")) {
        // The table has a single row, so its first column is as wide as this bucket's name rather
        // than the 63 used in the listing.
        const int w = static_cast<int>(strlen(b.name));
        char when[64];
        s3admin_format_time(b.creation_time, when, sizeof when);
        fprintf(out, "%-*s  %-*s  %-*s  %-*s  %-*s\n", w, "BUCKET", 16, "OWNER", 24, "CREATION_DATE", 10, "VERSIONING",
                20, "TOTAL SIZE, BYTES");
        fprintf(out, "%-*s  %-*s  %-*s  %-*s  %-*ld\n\n", w, b.name, 16, b.owner_id_text, 24, when, 10,
                versioning_word(b.versioning), 20, static_cast<long>(b.total_size));
        fputs("BUCKET ACL\n\n", out);
        fprintf(out, "%-*s  %s  %s  %s  %s\n\n", 18, "GROUP GRANT", "READ", "WRITE", "READ_ACP", "WRITE_ACP");
        // Index 1 holds the rights of authenticated users and index 0 those of everyone. A group
        // without rights gets no row.
        if (ctx->acl.group_grants[1]) print_perm_str(out, "AuthenticatedUsers", 18, ctx->acl.group_grants[1]);
        if (ctx->acl.group_grants[0]) print_perm_str(out, "AllUsers", 18, ctx->acl.group_grants[0]);
        fprintf(out, "%-*s  %s  %s  %s  %s\n", 16, "S3 USER GRANT", "READ", "WRITE", "READ_ACP", "WRITE_ACP");
        // The owner's row is printed even with no rights, and it comes before the other grants.
        print_perm_str(out, b.owner_id_text, 16, static_cast<uint8_t>(ctx->acl.owner_rights));
        // The walk ends at a null grant; an ACL without grants leaves just the owner's row.
        for (const s3_acl_grant* g = acl_first_grant(&ctx->acl); g; g = acl_next_grant(g)) {
            char id[S3_USER_ID_LEN + 1];
            user_id_bin_to_hex(g->id, id);
            print_perm_str(out, id, 16, g->perm);
        }
    } else if (is(ctx, "delete-bucket")) {
        fprintf(out, "Deleted bucket %s\n", b.name);
    } else if (is(ctx, "change-bucket-owner")) {
        fprintf(out, "Changed owner of the bucket %s. New owner %.*s\n", b.name, static_cast<int>(S3_USER_ID_LEN),
                ctx->user_id);
    }
}
