/*
 * Looks up one request's FastCGI or query parameter, null when absent; a query name sent without a
 * value yields "" instead.
 */
#include "quarn_req.h"

#include "fcgi_params.h"

const char* quarn_req_param(const quarn_req* r, const char* name) {
    if (!r->params) return nullptr;
    const qox_fcgi_param* p = fcgi_params_find(r->params, name);
    return p ? p->value : nullptr;
}

const char* quarn_req_query(const quarn_req* r, const char* name) {
    auto it = r->query_params.find(name);
    if (it == r->query_params.end()) return nullptr;
    return it->second ? it->second->c_str() : "";
}
