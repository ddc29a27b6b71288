// quarn-s3-admin: one S3 account command per run. The program reads its
// options into an account context (s3_admin.h), checks them for the
// command, starts the client API (service id 0), runs the command's row of
// g_user_tasks from a job once the first service configuration has
// arrived, prints the result and exits.
//
// Exit status: 255 for a rejected option or check (or a failed API
// start), 0 after -h and after a command has run, also when it failed (its
// failure is the line "Command=<cmd> failed with error=<code>"). An unknown
// option ends the process through qox_fatal.
//
// `-s -` reads the secret key from standard input (one line), so that a
// given secret appears neither in the process list nor in a shell history;
// a secret given on the command line is overwritten in the process's
// arguments once read. No secret is ever logged.
#pragma once

#include <cstdio>

#include "s3_admin.h"

// The done callback of a command: prints, then ends the API's loop.
typedef void (*s3admin_printer)(s3_admin_ctx* ctx);

struct s3admin_opts {
    const char* logfile;
    int log_level;
    s3admin_printer printer;
};

// Read and check the options into `ctx` (zero-filled; its flags hold
// S3_ADMIN_GENERATE until -p). Messages and the usage go to `out`; `in`
// serves `-s -`. 0 to run the command, 1 after -h, -1 when refused.
int s3admin_parse(int argc, char** argv, s3_admin_ctx* ctx, s3admin_opts* opts, FILE* in, FILE* out);
void s3admin_usage(FILE* out);

// Printers of the results (the context as the task left it).
void s3admin_print_user(FILE* out, const s3_admin_ctx* ctx);
void s3admin_print_buckets(FILE* out, const s3_admin_ctx* ctx);
void s3admin_print_bucket(FILE* out, const s3_admin_ctx* ctx);
// "%-*s  %-*s  %-*s  %-*s  %-*s\n": a name and a "+" or "-" under each of
// READ, WRITE, READ_ACP and WRITE_ACP.
void print_perm_str(FILE* out, const char* name, int width, uint8_t perm);
// "%Y-%m-%dT%T.000Z" in UTC; "-" for a time that cannot be shown.
void s3admin_format_time(int64_t t, char* buf, size_t size);

// The done callbacks of the rows (0 to 5, 6, 7 to 9): print to standard
// output and stop the context's client API.
void user_admin_op_done(s3_admin_ctx* ctx);
void svc_admin_op_done(s3_admin_ctx* ctx);
void bucket_admin_op_done(s3_admin_ctx* ctx);

// The whole program.
int s3admin_main(int argc, char** argv);
