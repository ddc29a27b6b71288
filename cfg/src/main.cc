// quarncfg-service: the cluster's configuration service, one per cluster,
// run by the administrator on the configuration root (-r).
#include "cfg_service.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "qox_quarn/stor_env.h"
#include "qox_quarn/stor_msg.h"

namespace {

cfg_service g_cfg;

}  // namespace

int main(int argc, char** argv) {
    qox_stor_service_opts opts;
    if (qox_stor_service_parse_opts(&opts, argc, argv, QOX_STOR_SERVICE_OPTSTRING, nullptr) <= 0) return -1;
    if (opts.no_root) {
        qox_log(0, "Path to configuration root (-r) must be specified.");
        return -1;
    }
    // The service directory is "services/ffffffffffffffff", whatever -i said.
    opts.service_id = QOX_STOR_CFG_SERVICE_ID;
    if (qox_stor_init_env(&opts.env) != 0) {
        qox_log(0, "Unable to initialize object storage environment");
        return -1;
    }
    qox_log_level = 7;
    if (quarn_cfg_init_engine(&g_cfg, &opts) != 0) {
        qox_log(0, "Unable to initialize configuration service");
        return -1;
    }
    return qox_stor_service_execute(&g_cfg.svc);
}
