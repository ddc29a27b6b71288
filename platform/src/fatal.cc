// Fatal signals: log what happened and where, then die by the same signal
// (so that the exit status and a core dump still tell the truth).
//
// The handler uses the logger, which takes a lock and may allocate; if the
// process crashed inside the logger, the report is lost (the process dies
// either way). A crashing process gets one report: a second fatal signal
// while reporting goes straight to the default action.
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "qox/log.h"
#include "qox/loop.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::atomic<bool> g_reporting{false};

void die_by(int signo) {
    signal(signo, SIG_DFL);
    // Blocked while the handler runs: delivered, with the default action,
    // when it returns. A fault re-executes its instruction and hits the
    // default action as well.
    raise(signo);
}

void fatal_handler(int signo, siginfo_t* si, void*) {
    if (g_reporting.exchange(true)) {
        die_by(signo);
        return;
    }
    const char* abbrev = sigabbrev_np(signo);
    qox_log(0, "fatal signal SIG%s (%d), code %d, address %p", abbrev ? abbrev : "?", signo, si ? si->si_code : 0,
            si ? si->si_addr : nullptr);
    void* frames[64];
    int n = backtrace(frames, QOX_ARRAY_SIZE(frames));
    char** names = backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++) qox_log(0, "  #%d %s", i, names ? names[i] : "?");
    qox_log_flush();
    die_by(signo);
}

// A stack of its own for the handler, so that a stack overflow can still be
// reported. Only where the thread has none yet (a sanitizer may have set one).
void ensure_altstack() {
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;
    static constexpr size_t kSize = 64 * 1024;
    void* mem = std::malloc(kSize);   // kept for the life of the process
    if (!mem) return;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = kSize;
    if (sigaltstack(&st, nullptr) != 0) std::free(mem);
}

}  // namespace

void qox_signal_set_fatal_handlers(void) {
    // The first backtrace() loads the unwinder; do it now, not while crashing.
    void* warm[2];
    backtrace(warm, 2);
    ensure_altstack();
    struct sigaction sa{};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaction(s, &sa, nullptr);
}
