// Task chains (see s3_task.h).
#include "s3_task.h"

#include <cstring>

#include "qox/log.h"

// Runs a command as a chain of steps: a table row found by its tag is copied onto a zeroed task,
// so index and state start at zero. The task points at the row's own chain array, which must
// outlive it. start_cur_sub_task runs the step at index, and gateway_task_advance moves the index
// first.
void init_gateway_task(const gateway_task* row, gateway_task* task) {
    memset(task, 0, sizeof(*task));
    task->done = row->done;
    task->error = row->error;
    task->type = row->type;
    task->tag = row->tag;
    task->chain = row->chain;
    task->count = row->count;
}

const gateway_task* get_task_by_tag(const char* tag, const gateway_task* table, int32_t rows) {
    for (int32_t i = 0; i < rows; i++)
        if (table[i].tag && strcmp(table[i].tag, tag) == 0) return &table[i];
    return nullptr;
}

int move_to_specific_subtask(gateway_task* task, gateway_task_step_fn step) {
    for (int32_t i = 0; i < task->count; i++) {
        if (task->chain[i] == step) {
            task->index = i;
            return 0;
        }
    }
    return -1;
}

int start_cur_sub_task(gateway_task* task) {
    static const qox_srcloc where = {"s3_task", "start_cur_sub_task", __LINE__};
    if (task->index < 0 || task->index >= task->count)
        qox_bug_at(&where, "task %s: step %d of %d", task->tag ? task->tag : "?", task->index, task->count);
    return task->chain[task->index](task);
}

// A rerun keeps the index and clears its mark. With 3 steps, advancing from index 2 gives 3 and
// returns false.
bool gateway_task_advance(gateway_task* task) {
    if (task->state == GW_TASK_RERUN)
        task->state = GW_TASK_RUNNING;
    else
        task->index++;
    if (task->index >= task->count) return false;
    start_cur_sub_task(task);
    return true;
}
