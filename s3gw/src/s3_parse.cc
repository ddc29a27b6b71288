// Request parsing (see s3_parse.h).
#include "s3_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qox/clock.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "s3_auth.h"
#include "s3_errors.h"
#include "s3_gw_engine.h"
#include "s3_util.h"
#include "s3_xml_text.h"

namespace {

constexpr int kTrace = 8;

int fail(quarn_req* r, int row) {
    r->error = row;
    return 1;
}

// Sub-resources a query names without a value...
constexpr std::string_view kBareSubResources[] = {
    "acl",  "lifecycle", "location", "logging",   "notification", "policy", "requestPayment",
    "torrent", "uploads", "versioning", "versions", "website", "cors", "delete",
};
// ...and with one.
constexpr std::string_view kValueSubResources[] = {"uploadId", "partNumber", "versionId"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The URL-decoded copy of `text`: 0, or S3_EINVAL / S3_ENOMEM.
int decode(const std::string& text, std::string* out) {
    char* d = nullptr;
    int rc = url_decode(text.c_str(), &d);
    if (rc == S3_ENOMEM) qox_alloc_failed();
    if (rc != 0) return rc;
    out->assign(d);
    qox_free(d);
    return 0;
}

}  // namespace

bool is_sub_resource(const char* name, size_t len, bool with_value) {
    const std::string_view n(name, len);
    if (with_value) {
        for (auto s : kValueSubResources)
            if (n == s) return true;
        return false;
    }
    for (auto s : kBareSubResources)
        if (n == s) return true;
    return false;
}

s3_parse_env s3_parse_env_now() {
    s3_parse_env env;
    env.public_domain = g_s3gw.params.public_domain ? g_s3gw.params.public_domain : S3_GW_DEFAULT_PUBLIC_DOMAIN;
    env.now = static_cast<double>(get_real_time_us()) / 1e6;
    env.allowed_diff_s = g_s3gw.params.allowed_req_time_diff_s ? g_s3gw.params.allowed_req_time_diff_s : 900;
    return env;
}

int prepare_quarn_request(quarn_req* r) { return prepare_quarn_request_env(r, s3_parse_env_now()); }

int prepare_quarn_request_env(quarn_req* r, const s3_parse_env& env) {
    r->method = quarn_req_param(r, "REQUEST_METHOD");
    trim_signed_params(r);
    int rc = 1;
    if (!r->method) {
        rc = 1;
    } else if ((rc = parse_bucket_and_key(r, env.public_domain)) == 0) {
        qox_trace(kTrace, "[%.*s] bucket = %s key = %s", QUARN_REQ_TRACE_ID(r), r->bucket ? r->bucket->c_str() : "",
                  r->raw_key ? r->raw_key->c_str() : "");
        if ((rc = parse_query_string(r)) == 0 && (rc = parse_auth_info(r)) == 0 &&
            (!r->access_key_id || (rc = check_request_date(r, env.now, env.allowed_diff_s)) == 0) &&
            (rc = parse_content_length(r)) == 0 && r->raw_key)
            rc = decode_and_check_key(r);
    }
    if (rc && r->error == 0) r->error = S3_ERR_INTERNAL;
    return rc;
}

int parse_bucket_and_key(quarn_req* r, const char* public_domain) {
    const char* server_name = quarn_req_param(r, "SERVER_NAME");
    const char* request_uri = quarn_req_param(r, "REQUEST_URI");
    if (!server_name || !request_uri) return fail(r, S3_ERR_INTERNAL);
    const char* host_hdr = quarn_req_param(r, "HTTP_HOST");

    std::string_view uri(request_uri);
    if (starts_with(uri, "http://"))
        uri.remove_prefix(7);
    else if (starts_with(uri, "https://"))
        uri.remove_prefix(8);
    if (host_hdr && *host_hdr && starts_with(uri, host_hdr)) uri.remove_prefix(strlen(host_hdr));
    if (!uri.empty()) uri.remove_prefix(1);   // normally the "/"
    const size_t q = uri.find('?');
    const std::string_view path = uri.substr(0, q);

    std::optional<std::string> host;
    if (host_hdr) {
        std::string_view h(host_hdr);
        host = std::string(h.substr(0, h.find(':')));
    }
    const std::string base = host && host->find(public_domain) != std::string::npos ? public_domain : server_name;

    if (!host || *host == base) {
        // Path style. The bucket ends at the first "/" of the path; a "/"
        // in the query (an unescaped prefix or marker) is part of a
        // parameter value and does not end it.
        r->path_style = true;
        if (!path.empty()) {
            const size_t slash = path.find('/');
            if (slash == std::string_view::npos) {
                r->bucket = std::string(path);
            } else {
                r->bucket = std::string(path.substr(0, slash));
                if (slash + 1 < path.size()) r->raw_key = std::string(path.substr(slash + 1));
            }
        }
    } else if (host->size() >= base.size() + 2 && (*host)[host->size() - base.size() - 1] == '.' &&
               host->compare(host->size() - base.size(), base.size(), base) == 0) {
        // Virtual-hosted style: "<bucket>.<base>".
        r->bucket = host->substr(0, host->size() - base.size() - 1);
        if (!path.empty()) r->raw_key = std::string(path);
    } else {
        // A host name of its own that points at the gateway.
        std::string b = *host;
        for (char& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r->bucket = b;
        if (!path.empty()) r->raw_key = std::string(path);
    }
    if (r->bucket && validate_bucket_name(r->bucket->c_str()) != 0) return fail(r, S3_ERR_INVALID_BUCKET_NAME);
    return 0;
}

int parse_query_string(quarn_req* r) {
    const char* qs = quarn_req_param(r, "QUERY_STRING");
    if (!qs || !*qs) return 0;
    const char* p = qs;
    for (;;) {
        const char* amp = strchr(p, '&');
        const size_t len = amp ? static_cast<size_t>(amp - p) : strlen(p);
        if (len > 0 && process_query_param(r, p, len) != 0) return 1;
        if (!amp) return 0;
        p = amp + 1;
    }
}

int process_query_param(quarn_req* r, const char* text, size_t len) {
    const std::string piece(text, len);
    // A NUL cannot be in any name or value the gateway reads: the client's
    // error, not ours.
    if (piece.find("%00") != std::string::npos) return fail(r, S3_ERR_BAD_ARGUMENT_FORMAT);
    const size_t eq = piece.find('=');
    const std::string name = piece.substr(0, eq);
    // Some SDKs write a bare sub-resource with an empty value ("?uploads=")
    // and sign it bare: it is the same sub-resource.
    const bool has_value =
        eq != std::string::npos && !(eq + 1 == piece.size() && is_sub_resource(name.data(), name.size(), false));

    if (!has_value && !is_sub_resource(name.data(), name.size(), false)) {
        // Not served: running the base operation instead would do something
        // else than asked (PUT ?retention would overwrite the object).
        r->unsupported_query = true;
        return 0;
    }
    // Listings of the second version carry list-type=2; answering them as
    // the first version would stop a client at the first page.
    if (name == "list-type") r->unsupported_query = true;

    const bool sub = !has_value || is_sub_resource(name.data(), name.size(), true);
    if (sub) {
        if (r->sub_resource) {
            const std::string_view cur(r->sub_resource);
            const bool allowed =
                (cur == "acl" && name == "versionId") || (cur == "uploadId" && name == "partNumber");
            if (!allowed) return fail(r, S3_ERR_CONFLICTING_QUERY);
        }
    }
    std::optional<std::string> value;
    if (has_value) {
        std::string v;
        if (decode(piece.substr(eq + 1), &v) != 0) return fail(r, S3_ERR_BAD_REQUEST);
        value = std::move(v);
    }
    auto it = r->query_params.emplace(name, std::move(value));
    if (sub && !r->sub_resource && name != "partNumber" && name != "versionId") r->sub_resource = it->first.c_str();
    return 0;
}

bool body_in_chunks(const quarn_req* r) {
    const char* te = quarn_req_param(r, "HTTP_TRANSFER_ENCODING");
    return te && *te;
}

int parse_content_length(quarn_req* r) {
    // A body in chunked coding has no length from the client. nginx fills
    // CONTENT_LENGTH in for such a body when it has all of it as it passes
    // the request on, and leaves it empty while the body is still arriving:
    // taken as it comes, the answer would depend on packet timing. The
    // request is one without Content-Length whatever nginx had of its body.
    const char* cl = body_in_chunks(r) ? nullptr : quarn_req_param(r, "CONTENT_LENGTH");
    if (!cl || !*cl) {
        r->cl_note = S3_ERR_MISSING_CONTENT_LENGTH;
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(cl, &end, 0);
    if (errno == ERANGE) return fail(r, S3_ERR_BAD_REQUEST);
    if (v == 0) {
        if (end == cl || *end != '\0') return fail(r, S3_ERR_BAD_REQUEST);
        r->cl_note = S3_ERR_MISSING_SECURITY_HEADER;
    }
    r->content_length = static_cast<uint64_t>(v);
    return 0;
}

int check_key_storable(const std::string& key) {
    return key.find('\0') == std::string::npos && xml_text_carriable(key) ? 0 : S3_ERR_INVALID_KEY;
}

int decode_and_check_key(quarn_req* r) {
    std::string d;
    // No key holds a NUL; any other byte is judged where keys are written.
    if (r->raw_key->find("%00") != std::string::npos) return fail(r, S3_ERR_INVALID_KEY);
    if (decode(*r->raw_key, &d) != 0) return fail(r, S3_ERR_BAD_REQUEST);
    if (d.size() > S3_MAX_KEY_LEN) return fail(r, S3_ERR_KEY_TOO_LONG);
    r->key = std::move(d);
    return 0;
}
