// The program: options, client API, one task, its printer.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "qox/log.h"
#include "qox/loop.h"
#include "qox/mem.h"
#include "qox_auth.h"
#include "quarn_api.h"
#include "s3admin.h"

namespace {

// The command's printer, then the end of the API's loop (and so of main's
// wait).
void finish(s3_admin_ctx* ctx, void (*print)(FILE*, const s3_admin_ctx*)) {
    // Print and flush before the stop: once the loop ends, s3admin_main returns from its wait and
    // releases the context that the printer reads.
    print(stdout, ctx);
    fflush(stdout);
    quarn_api_stop(ctx->api);
}

// The job's data is the task handed to qox_job_init in s3admin_main.
void start_admin_task_job(qox_job* j) { start_cur_sub_task(static_cast<gateway_task*>(j->data)); }

}  // namespace

void user_admin_op_done(s3_admin_ctx* ctx) { finish(ctx, s3admin_print_user); }
void svc_admin_op_done(s3_admin_ctx* ctx) { finish(ctx, s3admin_print_buckets); }
void bucket_admin_op_done(s3_admin_ctx* ctx) { finish(ctx, s3admin_print_bucket); }

int s3admin_main(int argc, char** argv) {
    auto* ctx = static_cast<s3_admin_ctx*>(qox_zalloc(sizeof(s3_admin_ctx)));
    if (!ctx) qox_alloc_failed();
    // Generated credentials are the default; -p clears the flag during parsing.
    ctx->flags = S3_ADMIN_GENERATE;
    s3admin_opts opts{};
    qox_log_level = 0;
    const int r = s3admin_parse(argc, argv, ctx, &opts, stdin, stdout);
    fflush(stdout);
    if (r != 0) {
        s3_admin_ctx_release(ctx);
        qox_free(ctx);
        return r > 0 ? 0 : -1;
    }
    qox_log_level = opts.log_level;
    qox_auth_set_module_init_log_level(1);
    // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // A log file that cannot be opened is reported, and the command still runs.
    if (opts.logfile && qox_set_logfile(opts.logfile) != 0) qox_log(0, "cannot open log file %s", opts.logfile);

    static qox_process eventloop;
    if (qox_process_init(&eventloop, 0) != 0) qox_fatal("cannot initialize the event loop");
    quarn_api* api = quarn_api_alloc();
    if (!api) qox_alloc_failed();
    if (quarn_api_init(api, &eventloop, 0) != 0) {
        qox_log(0, "Failed to initialize API");
        quarn_api_release(api);
        s3_admin_ctx_release(ctx);
        qox_free(ctx);
        return -1;
    }
    // Set before the task can run, because finish stops the API through this field.
    ctx->api = api;
    // The lookup finds a row, as s3admin_parse has refused commands without one; the same check
    // chose opts.printer.
    gateway_task* task = s3_admin_task_new(get_user_op_task_by_tag(ctx->command), ctx, opts.printer);
    static qox_job start_job;
    qox_job_init(&start_job, &eventloop, start_admin_task_job, task);
    if (quarn_api_start(api, &start_job) != 0) return -1;
    quarn_api_wait(api);
    quarn_api_release(api);
    s3_admin_ctx_release(ctx);
    qox_free(ctx);
    qox_set_logfile(nullptr);
    return 0;
}
