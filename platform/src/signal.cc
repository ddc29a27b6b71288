// Signals delivered through a signalfd on the loop: handlers run on the loop
// thread like every other callback. A signal reaches the signalfd only while
// every thread blocks it, so the handled set is blocked in the registering
// thread, and the loop thread blocks it too (before its first turn, or on
// the turn after a later registration).
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "loop_internal.h"

using namespace qox::loop;

int qox_signal_block(const sigset_t* set) {
    return pthread_sigmask(SIG_BLOCK, set, nullptr) == 0 ? 0 : -1;
}

int qox_signal_add_handler(qox_process* p, const sigset_t* set, qox_signal_fn fn, void* arg) {
    qox_loop_impl* impl = p->impl;
    if (qox_signal_block(set) < 0) return -1;
    {
        std::lock_guard<std::mutex> l(impl->sig_lock);
        sigset_t mask;
        sigorset(&mask, &impl->sig_mask, set);
        int old = impl->sigfd.load();
        int fd = signalfd(old, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd < 0) return -1;
        if (old < 0) {
            // Published before the loop can see an event for it.
            impl->sigfd.store(fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = TOKEN_SIGNAL;
            if (epoll_ctl(impl->epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
                impl->sigfd.store(-1);
                close(fd);
                return -1;
            }
        }
        impl->sig_mask = mask;
        impl->sig_handlers.push_back({*set, fn, arg});
        impl->sig_mask_dirty.store(true, std::memory_order_release);
    }
    if (!qox_process_on_loop(p)) wake(impl);
    return 0;
}

namespace qox::loop {

void signals_block_on_loop(qox_loop_impl* impl) {
    sigset_t mask;
    {
        std::lock_guard<std::mutex> l(impl->sig_lock);
        mask = impl->sig_mask;
        impl->sig_mask_dirty.store(false, std::memory_order_relaxed);
    }
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void signals_read(qox_loop_impl* impl) {
    signalfd_siginfo si[8];
    for (;;) {
        ssize_t n = read(impl->sigfd.load(std::memory_order_relaxed), si, sizeof(si));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(si[0]); i++) {
            int signo = static_cast<int>(si[i].ssi_signo);
            // A copy: a handler may add handlers.
            std::vector<SignalHandler> hs;
            {
                std::lock_guard<std::mutex> l(impl->sig_lock);
                hs = impl->sig_handlers;
            }
            for (const SignalHandler& h : hs)
                if (sigismember(&h.set, signo) == 1) h.fn(impl->proc, signo, h.arg);
        }
    }
}

}  // namespace qox::loop
