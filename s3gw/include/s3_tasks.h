// The operation table of the gateway and the flow of its steps.
//
// Every S3 operation is a row of `g_tasks`: a tag such as "PUT Object", an
// operation type (the statistics index), an error callback and a chain of
// steps. new_request builds the request's tag from its method, bucket, key
// and sub-resource, finds the row and starts the first step. A step ends by
// calling the task's done callback (generic_task_done_cb) with 0 or an
// error; the row's error callback decides whether an error ends the request
// (with the row already set in `error`, else 500) or is ignored.
//
// Rows whose operations are not served yet authenticate the request and
// then answer 405 MethodNotAllowed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn_req.h"
#include "s3_task.h"

struct quarn_op;

constexpr int S3_GW_TASK_ROWS = 25;
constexpr size_t S3_GW_TAG_SIZE = 32;

extern const gateway_task g_tasks[S3_GW_TASK_ROWS];

// The tag into `buf` (at most size - 1 characters). False when there is no
// tag, or it was cut: such a tag finds no operation.
bool construct_request_tag(const quarn_req* r, char* buf, size_t size);
// The row of the request, or null (a copy request, an unsupported query, a
// tag of no row).
const gateway_task* get_s3_api_task_by_request(const quarn_req* r, const char* tag);

void generic_task_done_cb(gateway_task* task, int32_t err);
// Completion of every client-API op a step issues (op->ctx: gw_req_id).
void gateway_quarn_op_complete(quarn_op* op);

// The request a task runs for.
inline quarn_req* task_req(gateway_task* t) { return static_cast<quarn_req*>(t->context); }

// Error callback that keeps every error.
int32_t keep_error_cb(gateway_task* task, int32_t err);
// The step of operations not served yet: 405.
int step_not_implemented(gateway_task* task);
