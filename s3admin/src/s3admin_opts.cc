// Options of quarn-s3-admin and the checks of each command.
#include <getopt.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "qox/log.h"
#include "s3_util.h"
#include "s3admin.h"

namespace {

// This is a printf format, not plain text. s3admin_usage fills its six %d in order: 16 for the
// user id, 16 and 4 for the two parts of the access key id, 40 for the secret, 16 again under
// create-user, and 2 for the key pair limit. A new %d needs its argument at the matching place,
// and a literal percent sign must be doubled.
const char kUsage[] =
    "Options:\n"
    "  -c cmd                  Specify command for tool.\n"
    "                          Available commands:\n"
    "                          create-user, delete-user, query-user-info,\n"
    "                          gen-access-key, revoke-access-key,\n"
    "                          list-all-buckets, query-bucket-info,\n"
    "                          delete-bucket, change-bucket-owner\n"
    "  -l logfile              Set the file to put all messages to.\n"
    "  -d level                Set the log level.\n"
    "  -v                      Increase the log level (verbosity).\n"
    "  -h, --help              Show usage information.\n"
    "  -i user-id              User id specified as a %d-symbol hexadecimal string,\n"
    "                          for example, aaaabbbbccccdddd.\n"
    "  -e user-email           User email.\n"
    "  -k access-key-id        User access key id.\n"
    "                          Please note that first %d symbols of access key id\n"
    "                          are equal to the user id of the key pair owner.\n"
    "                          The last %d symbols of access key id should be\n"
    "                          digits or upper letters.\n"
    "  -s secret-access-key    Secret access key. Should be specified with the\n"
    "                          associated access key id.\n"
    "                          Valid secret access key should be %d symbols long\n"
    "                          and contain digits, upper and lower letters.\n"
    "  -a                      Show secret keys in s3 users listing printed\n"
    "                          by query-users command.\n"
    "  -b bucket-name          Bucket name for bucket-related commands.\n"
    "                          Bucket name should be from 3 to 63 symbols long\n"
    "                          and may contain uppercase letters, lowercase letters,\n"
    "                          numbers, periods (.), hyphens (-), and underscores (_).\n"
    "\n"
    "Command description:\n"
    "create-user               Creates new s3 user with randomly generated user id\n"
    "                          and one (access key id, secret access key) pair\n"
    "                          Requires user email parameter.\n"
    "                          Please note that first %d symbols of access key id\n"
    "                          should be equal to user id.\n"
    "delete-user               Deletes s3 user. User should be specified either\n"
    "                          by user id or by user email.\n"
    "query-user-info           Queries user information. User should be specified\n"
    "                          by user id or by user email.\n"
    "query-users               Prints list of s3 users.\n"
    "gen-access-key            Generates new s3 access key pair if user hasn't\n"
    "                          exceeded its limit of %d key pairs.\n"
    "                          User should be specified by user id or by user email.\n"
    "revoke-access-key         Revokes key pair associated with the specified\n"
    "                          access key id.\n"
    "                          User should be specified by user id or by user email.\n"
    "list-all-buckets          Prints list of all buckets with associated metadata.\n"
    "                          If user id or user email is specified then lists\n"
    "                          only those buckets that are owned by the given user.\n"
    "query-bucket-info         Queries metadata, access control information and\n"
    "                          total size for the specified bucket.\n"
    "                          Requires bucket name.\n"
    "delete-bucket             Deletes bucket with the specified bucket name with\n"
    "                          all its content.\n"
    "change-bucket-owner       Changes owner of the bucket. Requires bucket name\n"
    "                          and id or email of the new bucket owner\n";

// Text of an option as a context field: true when it fits `size` - 1.
bool take(const char* arg, char* field, size_t size) {
    const size_t n = strlen(arg);
    // A text of exactly `size` characters is refused too, since the terminating zero needs a byte.
    // The field is left untouched on refusal.
    if (n >= size) return false;
    memcpy(field, arg, n + 1);
    return true;
}

// A user id: exactly 16 hexadecimal digits, kept in lower case (the case
// of every stored id and name).
bool take_user_id(const char* arg, char out[S3_USER_ID_LEN + 1]) {
    // The length is settled first, so the loop stays inside both buffers.
    if (strlen(arg) != S3_USER_ID_LEN) return false;
    for (size_t i = 0; i < S3_USER_ID_LEN; i++) {
        // The cast matters: isxdigit and tolower are undefined for negative values, which a plain
        // char above 127 may be. A bad digit in the middle leaves `out` partly written, which does
        // no harm as the caller then refuses the run.
        if (!isxdigit(static_cast<unsigned char>(arg[i]))) return false;
        out[i] = static_cast<char>(tolower(static_cast<unsigned char>(arg[i])));
    }
    out[S3_USER_ID_LEN] = 0;
    return true;
}

// One line of `in` without its line end; false at end of input.
bool read_secret_line(FILE* in, char out[S3_SECRET_KEY_LEN + 1]) {
    char line[256];
    if (!fgets(line, sizeof line, in)) return false;
    size_t n = strcspn(line, "\r\n");
    // strcspn stops at the line end or at the terminating zero. A line end found means the line is
    // complete, and end of file means a last line without one. Neither means that fgets cut a line
    // longer than 255 characters, and its first part must not pass for a key.
    const bool whole = line[n] != 0 || feof(in);
    line[n] = 0;
    // A secret of 40 characters and a newline gives n = 40 and passes when that is the key length;
    // 41 characters or an empty line are refused.
    const bool ok = whole && n == S3_SECRET_KEY_LEN;
    if (ok) memcpy(out, line, n + 1);
    // Runs for refused lines as well. A plain memset on a buffer about to go out of scope may be
    // optimized away, which OPENSSL_cleanse prevents.
    OPENSSL_cleanse(line, sizeof line);
    return ok;
}

// A refused option or check: its message, then the usage.
int refuse(FILE* out, const char* msg) {
    // Null when the caller has printed its own message or has none, so that just the usage
    // follows. The newline added here comes on top of one already in the message, which gives a
    // blank line before the usage.
    if (msg) {
        fputs(msg, out);
        fputc('\n', out);
    }
    s3admin_usage(out);
    return -1;
}

// Which options were given, set after their values passed the format check. check_command tests
// these instead of looking for empty context fields.
struct given {
    bool id, email, key, secret, bucket;
};

// Runs after the whole command line is read, so the order of options does not matter: -p may
// follow the credentials it applies to. It finds the command's row, picks the printer by the row's
// type and returns 0, or returns -1 through refuse.
int check_command(const given& g, s3_admin_ctx* ctx, s3admin_opts* opts, FILE* out) {
    const char* cmd = ctx->command;
    if (!cmd) return refuse(out, "User management command not specified\n");
    const gateway_task* row = get_user_op_task_by_tag(cmd);
    if (!row) return refuse(out, "Bad user management cmd\n");
    switch (row->type) {
    case S3_TASK_CREATE_USER:
        opts->printer = user_admin_op_done;
        // Without -p the id and the key pair are to be generated, so supplied ones are an error.
        // With -p all three must be supplied.
        if (ctx->flags & S3_ADMIN_GENERATE) {
            if (g.id || g.key || g.secret) return refuse(out, "User supplied credentials can't be used for create-user command\n");
        } else {
            if (!g.id || !g.key || !g.secret)
                return refuse(out, "If -p option is specified then user id, access key id and secret key should be "
                                   "supplied as a command line arguments\n");
            // The user id was lowered by take_user_id while the access key id is kept as typed, so
            // its first 16 characters must be in lower case: -i AAAABBBBCCCCDDDD goes with a key
            // id that begins aaaabbbbccccdddd.
            if (memcmp(ctx->access_key, ctx->user_id, S3_USER_ID_LEN) != 0) {
                fprintf(out, "First %d symbols of access key id should be equal to the user id\n\n",
                        static_cast<int>(S3_USER_ID_LEN));
                return refuse(out, nullptr);
            }
        }
        if (!g.email) return refuse(out, "User email should be specified to perform create-user operation\n");
        return 0;
    case S3_TASK_DELETE_USER:
        opts->printer = user_admin_op_done;
        // Equal flags mean that neither or both were given; deletion wants exactly one way to name
        // the user.
        if (g.email == g.id) return refuse(out, "Specify user email or user id for delete_user operation\n");
        return 0;
    case S3_TASK_QUERY_USER_INFO:
        opts->printer = user_admin_op_done;
        // Unlike delete-user, giving both the id and the email is accepted here, as in the key
        // commands below.
        if (!g.id && !g.email) return refuse(out, "Specify user id or user email for query_user_by_id operation\n");
        return 0;
    case S3_TASK_GEN_ACCESS_KEY:
        opts->printer = user_admin_op_done;
        if (!g.id && !g.email) return refuse(out, "Specify user id or user email for gen_access_key operation\n");
        return 0;
    case S3_TASK_REVOKE_ACCESS_KEY:
        opts->printer = user_admin_op_done;
        // The key id alone is not enough: the owner must be named as well, by id or by email.
        if ((!g.id && !g.email) || !g.key)
            return refuse(out, "Specify user id or user email to identify the user and access key id to identify the "
                               "key pair that should be revoked for revoke_access_key operation\n");
        return 0;
    case S3_TASK_QUERY_USERS:
        opts->printer = user_admin_op_done;
        return 0;
    case S3_TASK_LIST_ALL_BUCKETS:
        // No option is required; a user id or email narrows the listing to that owner's buckets.
        opts->printer = svc_admin_op_done;
        return 0;
    case S3_TASK_QUERY_BUCKET_INFO:
        opts->printer = bucket_admin_op_done;
        if (!g.bucket) return refuse(out, "Specify bucket name for query-bucket-info command\n");
        return 0;
    case S3_TASK_DELETE_BUCKET:
        opts->printer = bucket_admin_op_done;
        if (!g.bucket) return refuse(out, "Specify bucket name for delete-bucket command\n");
        return 0;
    case S3_TASK_CHANGE_BUCKET_OWNER:
        opts->printer = bucket_admin_op_done;
        // Here -i or -e names the new owner, not the present one. The refusal prints the usage
        // without a message.
        if (!g.bucket || (!g.id && !g.email)) return refuse(out, nullptr);
        return 0;
    }
    // Reached when a row exists but its type has no case above. A new command needs a case here,
    // or it is refused like an unknown one.
    return refuse(out, "Bad user management cmd\n");
}

}  // namespace

void s3admin_usage(FILE* out) {
    fputs("S3 user administration tool.\n", out);
    fputs("Usage: quarn-s3-admin [options...]\n", out);
    fprintf(out, kUsage, 16, 16, 4, 40, 16, 2);
}

int s3admin_parse(int argc, char** argv, s3_admin_ctx* ctx, s3admin_opts* opts, FILE* in, FILE* out) {
    given g{};
    int c;
    // getopt keeps its position in a global, so a second parse in the same process would otherwise
    // start where the last one ended.
    optind = 1;
    opterr = 1;
    // A letter followed by a colon takes an argument; v, a, p and h take none.
    while ((c = getopt(argc, argv, "l:vd:c:i:e:k:s:b:aph")) != -1) {
        switch (c) {
        case 'l':
            // The log file and the command are kept as pointers into argv, not copied, so argv
            // must outlive their use.
            opts->logfile = optarg;
            break;
        case 'v':
            opts->log_level++;
            break;
        case 'd':
            // Replaces the level reached so far, so "-v -d 3 -v" ends at 4. Text that is not a
            // number gives 0.
            opts->log_level = static_cast<int>(strtol(optarg, nullptr, 10));
            break;
        case 'c':
            ctx->command = optarg;
            break;
        case 'h':
            s3admin_usage(out);
            // Returns at once: later options are not read and the command is not checked.
            return 1;
        case 'i':
            if (!take_user_id(optarg, ctx->user_id)) return refuse(out, "Bad user id format\n");
            g.id = true;
            break;
        case 'e':
            // An empty email is refused here, so g.email implies a text that is not empty and fits
            // the field.
            if (!*optarg || !take(optarg, ctx->email, sizeof ctx->email)) return refuse(out, "Bad user email format\n");
            g.email = true;
            break;
        case 'k':
            if (strlen(optarg) != S3_ACCESS_KEY_LEN || !take(optarg, ctx->access_key, sizeof ctx->access_key))
                return refuse(out, "Bad access key id format\n");
            g.key = true;
            break;
        case 's':
            if (strcmp(optarg, "-") == 0) {
                if (!read_secret_line(in, ctx->secret_key)) return refuse(out, "Bad secret access key format\n");
            } else {
                // The copy comes before the argument is overwritten, and the result is tested
                // after it, so that a refused secret is masked too.
                const bool ok = strlen(optarg) == S3_SECRET_KEY_LEN && take(optarg, ctx->secret_key, sizeof ctx->secret_key);
                // The process list shows the arguments as they are now.
                memset(optarg, '*', strlen(optarg));
                if (!ok) return refuse(out, "Bad secret access key format\n");
            }
            g.secret = true;
            break;
        case 'b':
            if (validate_bucket_name(optarg) != 0) return refuse(out, "Bucket with such name can't exist");
            snprintf(ctx->bucket.name, sizeof ctx->bucket.name, "%s", optarg);
            g.bucket = true;
            break;
        case 'a':
            ctx->flags |= S3_ADMIN_SHOW_SECRETS;
            break;
        case 'p':
            // Affects create-user, which then uses the credentials given by -i, -k and -s.
            ctx->flags &= ~S3_ADMIN_GENERATE;
            break;
        default:
            // getopt returns '?' here both for an unknown letter and for an option whose argument
            // is missing.
            qox_fatal("Unknown option - %c", c);
        }
    }
    return check_command(g, ctx, opts, out);
}
