// Between the service skeleton and the request code: replies are counted
// while the RPC engine holds them, and a request put during a drain lets the
// drain look again.
#pragma once

#include "qox/msg.h"
#include "qox/rpc.h"
#include "qox_quarn/service.h"

// Send `m` on `c` as qox_stor_reply does; with a service, the reply counts
// as in flight until the engine completes it.
void stor_send_reply(qox_stor_service* svc, qox_rpc_conn* c, qox_msg* m);
// A request of `svc` was put, or a reply completed.
void stor_service_drain_poke(qox_stor_service* svc);
