// The first two steps of every operation: find the requesting user by the
// access key id (through the user cache), then check the request's
// signature with that user's secret key. An anonymous request passes both
// as the anonymous user "aaaaaaaaaaaaaaaa".
#pragma once

#include <cstddef>

#include "s3_task.h"

struct quarn_req;
struct quarn_op;

int lookup_user_info(gateway_task* task);
int auth_request(gateway_task* task);
// Completion of the user record's query (op->ctx: gw_req_id).
void lookup_user_info_done(quarn_op* op);

// Fill `r->user_info` from a user record image for the presented access key
// id; false when the record holds no key pair with that id (or does not
// decode). The record's secrets are wiped from the copy it decodes into.
bool s3_user_info_from_record(quarn_req* r, const void* rec, size_t len);
