// The first two steps of every operation: find the requesting user by the
// access key id (through the user cache), then check the request's
// signature with that user's secret key. An anonymous request passes both
// as the anonymous user "aaaaaaaaaaaaaaaa".
#pragma once

#include <cstddef>

#include "s3_task.h"

struct quarn_req;
struct s3_admin_ctx;
struct s3_user;

int lookup_user_info(gateway_task* task);
int auth_request(gateway_task* task);
// Completion of the user lookup (ctx->owner: gw_req_id).
void lookup_user_info_done(s3_admin_ctx* ctx);

// Fill `r->user_info` from a user record for the presented access key id;
// false when the record holds no key pair with that id.
bool s3_user_info_from_user(quarn_req* r, const s3_user* u);
