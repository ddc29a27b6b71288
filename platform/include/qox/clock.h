// Clocks and periods. Every period and time-out of the system comes from
// here.
//
// get_abs_time_* is monotonic (CLOCK_MONOTONIC); get_real_time_* is wall
// time (CLOCK_REALTIME). Unit tests can switch the monotonic clock to a
// manual one that only moves when the test advances it; the timers of every
// loop follow it (advancing wakes the loops, which fire what became due).
//
// QUARN_TIME_DIVISOR (read once, default 1) shortens the periods of a
// process for multi-process tests: a process divides its own constants once
// with qox_period_ms; values received in messages or read from files are
// used as they are, and stored timestamps are never divided.
#pragma once

#include <cstdint>

#include "qox/base.h"

QOX_EXPORT uint64_t get_abs_time_ms(void);
QOX_EXPORT uint64_t get_abs_time_us(void);
QOX_EXPORT uint64_t get_real_time_ms(void);
QOX_EXPORT uint64_t get_real_time_us(void);

// A period of this process's own, divided by QUARN_TIME_DIVISOR; a non-zero
// period never becomes 0.
QOX_EXPORT uint64_t qox_period_ms(uint64_t ms);
QOX_EXPORT uint64_t qox_time_divisor(void);

// Manual monotonic clock for unit tests. Enabling starts it at the current
// monotonic time; advancing moves it and wakes every loop so that timers
// that became due fire.
QOX_EXPORT void qox_clock_set_manual(int on);
QOX_EXPORT int qox_clock_is_manual(void);
QOX_EXPORT void qox_clock_advance_us(uint64_t us);
