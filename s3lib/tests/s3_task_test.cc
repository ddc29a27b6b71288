// Task chains: the chain rule with error callbacks that accept, jump back
// and end a task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3_task.h"

namespace {

// Runs task chains from a small table of rows and checks which steps ran, in what order and how
// the task ended. run() finds a row by tag, starts a fresh task from it, and each step logs its
// letter and reports through done_cb. There an error goes to the row's error callback, which
// either refuses it and ends the task or returns 0 and lets the chain advance. The ChainRun on the
// task's context brings the planned failures in and carries the log and outcome out.
struct ChainRun {
    std::vector<std::string> log;
    int fail_b_times = 0;       // step b fails this many times
    int jump_back_on_c = 0;     // error callback sends the chain back to a
    bool complete = false;
    int failed_with = 0;
};

ChainRun* run_of(gateway_task* t) { return static_cast<ChainRun*>(t->context); }

int step_a(gateway_task* t);
int step_b(gateway_task* t);
int step_c(gateway_task* t);

// A nonzero answer from the error callback ends the task without advancing, so complete stays
// false; failed_with keeps the step's own error, not the callback's answer. A zero from the
// advance is taken as "no step left".
void done_cb(gateway_task* t, int32_t err) {
    if (err && t->error(t, err)) {
        run_of(t)->failed_with = err;
        t->state = GW_TASK_FINISHED;
        return;
    }
    if (!gateway_task_advance(t)) run_of(t)->complete = true;
}

int step_a(gateway_task* t) {
    run_of(t)->log.push_back("a");
    t->done(t, 0);
    return 0;
}
int step_b(gateway_task* t) {
    ChainRun* r = run_of(t);
    r->log.push_back("b");
    // The counter drops on each call, even below zero: with 1, the first b reports 7 and later
    // ones report 0. done comes last because the following steps can run inside it.
    t->done(t, r->fail_b_times-- > 0 ? 7 : 0);
    return 0;
}
int step_c(gateway_task* t) {
    ChainRun* r = run_of(t);
    r->log.push_back("c");
    t->done(t, r->jump_back_on_c-- > 0 ? 9 : 0);
    return 0;
}

int32_t accept_7_jump_on_9(gateway_task* t, int32_t err) {
    if (err == 7) return 0;   // handled: go on as after success
    if (err == 9) {
        EXPECT_EQ(move_to_specific_subtask(t, step_a), 0);
        // The 0 returned next makes done_cb advance, and with this state the chosen step itself
        // runs: Runs expects a straight after c, not b.
        t->state = GW_TASK_RERUN;
        return 0;
    }
    return err;
}

int32_t refuse_all(gateway_task*, int32_t err) { return err; }

const gateway_task_step_fn kChain[] = {step_a, step_b, step_c};
// step_a stands at positions 0 and 2, so a search by function has two matches to choose from.
const gateway_task_step_fn kTwice[] = {step_a, step_b, step_a, step_c};

// The last row has a real chain but a count of 0: a search that ignored count would still find
// step_a.
const gateway_task kRows[] = {
    {done_cb, nullptr, accept_7_jump_on_9, 0, "PUT Object", 0, nullptr, kChain, 3, 0},
    {done_cb, nullptr, refuse_all, 1, "POST Object", 0, nullptr, kTwice, 4, 0},
    {done_cb, nullptr, refuse_all, 2, "POST Bucket", 0, nullptr, kTwice, 4, 0},
    {done_cb, nullptr, refuse_all, 3, "empty", 0, nullptr, kChain, 0, 0},
};
constexpr int kRowCount = 4;

std::vector<std::string> run(const char* tag, ChainRun& r, gateway_task_step_fn first = nullptr) {
    const gateway_task* row = get_task_by_tag(tag, kRows, kRowCount);
    EXPECT_NE(row, nullptr);
    gateway_task t;
    init_gateway_task(row, &t);
    // Must follow the init, which leaves context null; the steps reach their log through it.
    t.context = &r;
    if (first) {
        EXPECT_EQ(move_to_specific_subtask(&t, first), 0);
    }
    start_cur_sub_task(&t);
    return r.log;
}

TEST(TaskChain, LookupByTag) {
    EXPECT_EQ(get_task_by_tag("POST Object", kRows, kRowCount), &kRows[1]);
    EXPECT_EQ(get_task_by_tag("POST Bucket", kRows, kRowCount), &kRows[2]);
    EXPECT_EQ(get_task_by_tag("put object", kRows, kRowCount), nullptr);
    EXPECT_EQ(get_task_by_tag("PUT Object", kRows, 0), nullptr);
    EXPECT_EQ(get_task_by_tag("PUT Object", kRows, -1), nullptr);
}

TEST(TaskChain, InitCopiesOnlyRowFields) {
    gateway_task dirty = kRows[0];
    dirty.op_hook = [](quarn_op*) {};
    dirty.state = 3;
    dirty.context = &dirty;
    dirty.index = 2;
    gateway_task t;
    init_gateway_task(&dirty, &t);
    EXPECT_EQ(t.op_hook, nullptr);
    EXPECT_EQ(t.state, 0);
    EXPECT_EQ(t.context, nullptr);
    EXPECT_EQ(t.index, 0);
    EXPECT_EQ(t.chain, kChain);
    EXPECT_EQ(t.count, 3);
    EXPECT_STREQ(t.tag, "PUT Object");
}

TEST(TaskChain, MoveToStep) {
    gateway_task t;
    init_gateway_task(&kRows[1], &t);
    EXPECT_EQ(move_to_specific_subtask(&t, step_a), 0);
    EXPECT_EQ(t.index, 0);   // the first of two positions
    EXPECT_EQ(move_to_specific_subtask(&t, step_c), 0);
    EXPECT_EQ(t.index, 3);
    init_gateway_task(&kRows[3], &t);
    EXPECT_EQ(move_to_specific_subtask(&t, step_a), -1);
    EXPECT_EQ(t.index, 0);
}

TEST(TaskChain, Runs) {
    ChainRun plain;
    EXPECT_EQ(run("PUT Object", plain), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(plain.complete);

    ChainRun accepted;   // b fails with an error the row accepts: on as after success
    accepted.fail_b_times = 1;
    EXPECT_EQ(run("PUT Object", accepted), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(accepted.complete);

    ChainRun jump;   // c fails, the error callback sends the chain back to a
    jump.jump_back_on_c = 1;
    EXPECT_EQ(run("PUT Object", jump), (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
    EXPECT_TRUE(jump.complete);

    ChainRun failing;
    failing.fail_b_times = 1;
    // This row refuses the 7, so the second a and the c of kTwice do not run.
    EXPECT_EQ(run("POST Object", failing), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(failing.complete);
    EXPECT_EQ(failing.failed_with, 7);

    ChainRun from_c;
    EXPECT_EQ(run("POST Bucket", from_c, step_c), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(from_c.complete);
}

TEST(TaskChainDeathTest, StartPastTheEnd) {
    gateway_task t;
    init_gateway_task(&kRows[3], &t);
    // With count 0, index 0 is already past the end; the pattern must appear in the dying
    // process's error output.
    EXPECT_DEATH(start_cur_sub_task(&t), "start_cur_sub_task");
}

}  // namespace
