// Task chains: one S3 or administration operation carried out as a fixed
// sequence of asynchronous steps. An operation is described once by a row
// of a static table; a running operation is a gateway_task made from that
// row (a row has the same layout, so a table is an array of gateway_task).
//
// A step either calls the task's done callback itself, or starts
// asynchronous work whose completion calls it; a step never moves the
// index. The done callback of every table applies the chain rule:
//   1. error != 0: ask the error callback; non-zero ends the task as failed,
//      0 means handled (go on as after success);
//   2. state RERUN: back to RUNNING and run the current step again;
//      otherwise advance the index;
//   3. index below count: start_cur_sub_task, else the chain is complete.
// gateway_task_advance() implements steps 2 and 3 for the users' done
// callbacks. To jump, a step or error callback calls
// move_to_specific_subtask and sets the state to RERUN.
#pragma once

#include <cstdint>

struct gateway_task;
struct quarn_op;

typedef void (*gateway_task_done_fn)(gateway_task* task, int32_t err);
typedef void (*gateway_task_op_hook_fn)(quarn_op* op);
typedef int32_t (*gateway_task_error_fn)(gateway_task* task, int32_t err);
typedef int (*gateway_task_step_fn)(gateway_task* task);

enum gateway_task_state : int32_t {
    GW_TASK_RUNNING = 0,
    GW_TASK_ABORTED = 1,    // the request went away: end without further steps
    GW_TASK_FINISHED = 2,   // ended by another path: start no further step
    GW_TASK_RERUN = 3,      // the next done callback runs the current step again
};

struct gateway_task {
    gateway_task_done_fn done;          // copied from the row
    gateway_task_op_hook_fn op_hook;    // set by a step before its operation; never from a row
    gateway_task_error_fn error;        // copied from the row
    int32_t type;                       // operation number, copied from the row
    const char* tag;                    // operation name, copied from the row
    int32_t state;                      // gateway_task_state
    void* context;                      // the user's pointer (never owned)
    const gateway_task_step_fn* chain;  // copied from the row
    int32_t count;                      // steps in the chain
    int32_t index;                      // step that runs or ran last
};

// Zero `task`, then copy done, error, type, tag, chain and count from `row`.
void init_gateway_task(const gateway_task* row, gateway_task* task);
// First row whose tag equals `tag` exactly; null when none or rows <= 0.
const gateway_task* get_task_by_tag(const char* tag, const gateway_task* table, int32_t rows);
// Point the index at the first occurrence of `step`: 0, or -1 (index kept).
int move_to_specific_subtask(gateway_task* task, gateway_task_step_fn step);
// Run the step at the current index; an index past the chain is a broken
// invariant.
int start_cur_sub_task(gateway_task* task);
// Steps 2 and 3 of the chain rule: true when a step was started, false when
// the chain is complete.
bool gateway_task_advance(gateway_task* task);
