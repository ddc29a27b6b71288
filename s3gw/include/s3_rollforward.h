// Roll-forward of intent records.
//
// Multi-step operations first write an intent record
// "/tmp/<20-digit µs clock>/<tag>/<bucket>" (directory prefix "/tmp/", so
// every record lives on one name server), pass a point of no return, run
// steps that all tolerate having been done before, and delete the record
// last. Every gateway scans "/tmp/" every S3_GW_COMPLETE_REQUEST_TIMER_PERIOD
// and rolls forward each record older than the threshold: an internal
// request (req_flags 0x80: not counted, no response, timed and ended
// silently) runs the tag's chain of `g_complete_tasks` with the state read
// back from the record.
//
// Rows (tag: what the roll-forward does):
//   "PUT Bucket"              links and creates the bucket from the record's
//                             metadata; a bucket made meanwhile by another
//                             owner keeps its name, this intent's link and
//                             statistics entry go again
//   "DELETE Bucket"           reads the bucket record afresh: the intent's
//                             bucket (same sequence number) loses its
//                             statistics entry, owner link and record (tied
//                             to the epoch read); a bucket made since is not
//                             touched; then the pending uploads made for the
//                             intent's bucket go; a bucket that is not empty
//                             gets its statistics entry and link back
//   "DELETE Object uploadId"  an abort: only past "aborting" (status 2)
//   "POST Object uploadId"    a completion: only past "completing" (status
//                             1); the object is made from the parts table
//                             the record holds, with the completion's time
//   "DELETE Object"           the parts of a deleted (or replaced)
//                             multipart object; while a record of the name
//                             still carries the upload id the object was
//                             never deleted and stays whole
// Every other state gives up: only the intent record goes.
//
// The threshold is S3_GW_COMPLETE_REQUEST_TIMEOUT, but never below
// S3_GW_REQUEST_TIMEOUT, so a record is never rolled forward beside the
// live request that wrote it; the "DELETE Object" record of a request that
// deleted its multipart object is rolled forward as soon as that request
// ends (s3_gw_roll_forward_soon). A scan pages on past the first 100 names
// until it meets a record younger than the threshold. One gateway rolls a
// record forward once at a time; a roll-forward that fails waits a pause
// that doubles from one period up to 60 s. A failed listing, a malformed
// name, an unknown tag or a record that does not read is logged and
// skipped; it never stops the gateway.
//
// Test builds: the gw.conf key S3_GW_TEST_KILL_AFTER="<tag>/<step>" makes
// the gateway SIGKILL itself right after that step of a request of that tag
// succeeded ("roll-forward <tag>/<step>" for the roll-forward requests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "s3_task.h"

struct qox_job;
struct qox_timer;
struct quarn_op;
struct s3_gw_engine_params;

constexpr int S3_GW_COMPLETE_ROWS = 5;
constexpr uint32_t S3_GW_COMPLETE_SCAN_BATCH = 100;
constexpr uint64_t S3_GW_COMPLETE_MAX_PAUSE_MS = 60000;

extern const gateway_task g_complete_tasks[S3_GW_COMPLETE_ROWS];
const gateway_task* get_complete_task_by_tag(const char* tag);

// Split an intent name: 0, or -1 when it is not "/tmp/<digits>/<tag>/<bucket>"
// with a time that reads as a number.
int parse_intent_name(std::string_view name, uint64_t* time_us, std::string* tag, std::string* bucket);
// The age above which a record is rolled forward, in µs.
uint64_t s3_gw_complete_threshold_us(const s3_gw_engine_params* p);

// The scan: a job woken at start-up, then the timer.
void read_requests_to_complete(qox_job* job);
void s3_gw_complete_timer_cb(qox_timer* t);
// Stop scanning (shutdown); the roll-forwards in flight end (their records
// stay for the next scan).
void s3_gw_complete_stop();
// Roll the intent record `name` forward on the next turn of the loop,
// whatever its age: the request that wrote it has ended (the parts of a
// multipart object it deleted). Nothing when it is being rolled forward
// already; one that fails is left to the scan.
void s3_gw_roll_forward_soon(const std::string& name);

// Steps of the roll-forward chains.
int query_tmp_record(gateway_task* task);
void query_tmp_record_done(quarn_op* op);

// Test builds: the kill hook.
void s3_gw_test_set_kill_after(const char* spec);
void s3_gw_test_step_done(gateway_task* task);
// The same for a point inside a step (`name` names the point).
void s3_gw_test_point(gateway_task* task, const char* name);
