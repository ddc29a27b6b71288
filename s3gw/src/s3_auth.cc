// AWS Signature V2 authentication.
//
// The credentials are read while the request is parsed; the signature is
// checked as the second step of every operation, once the user (and so the
// secret key) is known. Signatures, secret keys and Authorization values
// never reach a trace: only the access key id and the string to sign do.
#include "s3_auth.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "fcgi_params.h"
#include "qox/log.h"
#include "qox/mem.h"
#include "s3_errors.h"
#include "s3_util.h"

namespace {

constexpr int kTraceLevel = 8;
constexpr size_t kSha1Len = 20;
constexpr char kAmzPrefix[] = "HTTP_X_AMZ_";

int fail(quarn_req* r, int row) {
    r->error = row;
    return 1;
}

bool is_graph(unsigned char c) { return std::isgraph(c) != 0; }

// The value without non-graphic characters at either end.
std::string trimmed(const char* value) {
    if (!value) return {};
    size_t b = 0, e = strlen(value);
    while (b < e && !is_graph(static_cast<unsigned char>(value[b]))) b++;
    while (e > b && !is_graph(static_cast<unsigned char>(value[e - 1]))) e--;
    return std::string(value + b, e - b);
}

// One parameter's value trimmed like `trimmed`, in its own storage.
void trim_in_place(qox_fcgi_param* p) {
    const size_t len = strlen(p->value);
    size_t b = 0, e = len;
    while (b < e && !is_graph(static_cast<unsigned char>(p->value[b]))) b++;
    while (e > b && !is_graph(static_cast<unsigned char>(p->value[e - 1]))) e--;
    if (b == 0 && e == len) return;
    memmove(p->value, p->value + b, e - b);
    p->value[e - b] = '\0';
    p->value_len = static_cast<uint32_t>(e - b);
}

const qox_fcgi_param* param_at(const rb_node* n) { return rb_entry_const(n, qox_fcgi_param, node); }

// Expires: decimal digits only (no sign, no base prefix, nothing after
// them), in range. False when the text is refused.
bool parse_expires(const char* text, long long* out) {
    if (!*text) return false;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    *out = v;
    return true;
}

// The request time in UTC seconds. A zone written "UTC" is read as "GMT"
// (some clients write it so); the text signed stays the one received.
bool parse_request_time(const char* text, double* out) {
    std::string copy(text);
    const size_t n = copy.size();
    if (n > 4 && copy.compare(n - 4, 4, " UTC") == 0) copy.replace(n - 3, 3, "GMT");
    struct tm tm = {};
    if (parse_date_rfc2616(copy.c_str(), &tm) != 0) return false;
    const long offset = tm.tm_gmtoff;   // timegm resets it
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = static_cast<double>(t) - static_cast<double>(offset);
    return true;
}

bool is_part_of_canon_res(const quarn_req* r, const std::string& name) {
    static constexpr const char* kNames[] = {
        "versionId",
        "partNumber",
        "response-content-type",
        "response-content-language",
        "response-expires",
        "response-cache-control",
        "response-content-disposition",
        "response-content-encoding",
    };
    if (r->sub_resource && name == r->sub_resource) return true;
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Keyed HMAC-SHA1 states of the secrets met last, per thread (the gateway
// checks every signature on its loop thread): the algorithm is fetched and
// a key's inner and outer pads are hashed once, not for every request.
// Each entry keeps its secret to match it (compared in constant time) and
// wipes it when it is replaced or the thread ends.
class hmac_keys {
public:
    static constexpr size_t kSecretMax = sizeof(s3_user_info::secret_key) - 1;
    ~hmac_keys() {
        for (entry& e : slots_) drop(e);
        EVP_MAC_free(mac_);
    }
    // The state keyed with `secret`, ready for a new message; null on a
    // failure of the library.
    EVP_MAC_CTX* get(const char* secret) {
        const size_t len = strlen(secret);
        for (entry& e : slots_)
            if (e.ctx && e.len == len && CRYPTO_memcmp(e.secret, secret, len) == 0)
                return EVP_MAC_init(e.ctx, nullptr, 0, nullptr) == 1 ? e.ctx : nullptr;
        if (len > kSecretMax) return nullptr;
        if (!mac_ && !(mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr))) return nullptr;
        entry& e = slots_[next_++ % kSlots];
        drop(e);
        e.ctx = EVP_MAC_CTX_new(mac_);
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_END};
        if (!e.ctx || EVP_MAC_init(e.ctx, reinterpret_cast<const uint8_t*>(secret), len, params) != 1) {
            drop(e);
            return nullptr;
        }
        memcpy(e.secret, secret, len);
        e.len = len;
        return e.ctx;
    }

private:
    static constexpr size_t kSlots = 8;
    struct entry {
        EVP_MAC_CTX* ctx = nullptr;
        size_t len = 0;
        char secret[kSecretMax];
    };
    static void drop(entry& e) {
        EVP_MAC_CTX_free(e.ctx);
        e.ctx = nullptr;
        OPENSSL_cleanse(e.secret, sizeof(e.secret));
        e.len = 0;
    }
    EVP_MAC* mac_ = nullptr;
    entry slots_[kSlots];
    uint32_t next_ = 0;
};

// HMAC-SHA1 of `text` keyed with `secret`; false on a failure of the library.
bool hmac_sha1(const char* secret, const std::string& text, uint8_t digest[kSha1Len]) {
    static thread_local hmac_keys keys;
    size_t len = 0;
    EVP_MAC_CTX* ctx = keys.get(secret);
    return ctx && EVP_MAC_update(ctx, reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1 &&
           EVP_MAC_final(ctx, digest, &len, kSha1Len) == 1 && len == kSha1Len;
}

// 1 when the signature matches the string to sign over `resource`, 0 when
// it does not, -1 when the HMAC failed.
int signature_matches(quarn_req* r, const std::string& resource, const uint8_t* sig, size_t sig_len) {
    const std::string to_sign = build_string_to_sign(r, resource);
    qox_trace(kTraceLevel, "[%.*s] str_to_sign %s", QUARN_REQ_TRACE_ID(r), to_sign.c_str());
    uint8_t digest[kSha1Len];
    if (!hmac_sha1(r->user_info.secret_key, to_sign, digest)) return -1;
    const bool equal = sig_len == kSha1Len && CRYPTO_memcmp(sig, digest, kSha1Len) == 0;
    OPENSSL_cleanse(digest, sizeof(digest));
    return equal ? 1 : 0;
}

}  // namespace

int parse_auth_info(quarn_req* r) {
    const char* auth = quarn_req_param(r, "HTTP_AUTHORIZATION");
    if (auth && *auth) {
        if (quarn_req_query(r, "AWSAccessKeyId") || quarn_req_query(r, "Signature"))
            return fail(r, S3_ERR_AUTH_ONE_MECHANISM);
        return parse_auth_header(r, auth);
    }
    return parse_auth_params(r);
}

int parse_auth_header(quarn_req* r, const char* value) {
    const std::string v = trimmed(value);
    if (v.empty()) return 0;   // anonymous
    const size_t blank = v.find(' ');
    if (blank == std::string::npos) return fail(r, S3_ERR_AUTH_ONE_SPACE);
    if (v.compare(0, blank, "AWS") != 0) return fail(r, S3_ERR_UNSUPPORTED_AUTH_TYPE);
    const size_t colon = v.find(':', blank + 1);
    // An empty key id or signature is refused: it must never pass as an
    // anonymous request or reach the HMAC.
    if (colon == std::string::npos || colon == blank + 1 || colon + 1 == v.size())
        return fail(r, S3_ERR_AUTH_HEADER_INVALID);
    r->access_key_id = v.substr(blank + 1, colon - blank - 1);
    r->signature = v.substr(colon + 1);
    r->query_auth = false;
    qox_trace(kTraceLevel, "[%.*s] key = %s", QUARN_REQ_TRACE_ID(r), r->access_key_id->c_str());
    return 0;
}

int parse_auth_params(quarn_req* r) {
    const char* key = quarn_req_query(r, "AWSAccessKeyId");
    const char* sig = quarn_req_query(r, "Signature");
    const char* expires = quarn_req_query(r, "Expires");
    if (!sig) return 0;   // anonymous, whatever else is present
    if (!expires || !key || !*key || !*sig) return fail(r, S3_ERR_QUERY_AUTH_PARAMS);
    r->access_key_id = key;
    r->signature = sig;
    r->sign_date = expires;
    r->query_auth = true;
    qox_trace(kTraceLevel, "[%.*s] Expires=%s AWSAccessKeyId=%s", QUARN_REQ_TRACE_ID(r), expires, key);
    return 0;
}

void trim_signed_params(quarn_req* r) {
    if (!r->params) return;
    for (const char* name : {"HTTP_CONTENT_MD5", "CONTENT_TYPE"}) {
        qox_fcgi_param* p = fcgi_params_find(r->params, name);
        if (!p) continue;
        // Every pair of the name: a lookup may meet any of them.
        rb_node* n = &p->node;
        for (rb_node* prev; (prev = rb_prev(n)) && strcmp(param_at(prev)->key, name) == 0;) n = prev;
        for (; n && strcmp(param_at(n)->key, name) == 0; n = rb_next(n))
            trim_in_place(rb_entry(n, qox_fcgi_param, node));
    }
}

int check_request_date(quarn_req* r, double now, int allowed_diff) {
    if (r->query_auth) {
        long long expires = 0;
        if (!r->sign_date || !parse_expires(r->sign_date, &expires)) return fail(r, S3_ERR_QUERY_AUTH_EXPIRES);
        if (now >= static_cast<double>(expires)) return fail(r, S3_ERR_DATE_REQUIRED);
        return 0;
    }
    // x-amz-date is signed among the x-amz headers (the date line stays
    // empty), its values joined with "," when it came more than once: the
    // time checked is that signed text. Two dates joined are no date, and
    // the request is refused as one whose date cannot be read, rather than
    // checked on one value while the signature covers another.
    quarn_amz_headers amz_headers;
    collect_amz_headers(r, &amz_headers);
    std::string when;
    if (const auto amz = amz_headers.equal_range("x-amz-date"); amz.first != amz.second) {
        // Parameter names written apart that read as the same header sign
        // as two lines: no one time.
        if (std::next(amz.first) != amz.second) return fail(r, S3_ERR_DATE_REQUIRED);
        when = amz.first->second;
        r->sign_date = "";
    } else if (const char* date = quarn_req_param(r, "HTTP_DATE")) {
        when = date;
        r->sign_date = date;
    } else {
        return fail(r, S3_ERR_DATE_REQUIRED);
    }
    double t = 0;
    if (!parse_request_time(when.c_str(), &t)) return fail(r, S3_ERR_DATE_REQUIRED);
    const double diff = t - now;
    qox_trace(kTraceLevel, "[%.*s] time diff = %f", QUARN_REQ_TRACE_ID(r), diff);
    if (std::fabs(diff) >= static_cast<double>(allowed_diff)) return fail(r, S3_ERR_TIME_SKEWED);
    return 0;
}

std::string canonicalize_header_name(const char* param_name) {
    std::string name(param_name + 5);   // without "HTTP_"
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

void canonicalize_headers(quarn_req* r) { collect_amz_headers(r, &r->amz_headers); }

void collect_amz_headers(const quarn_req* r, quarn_amz_headers* out) {
    out->clear();
    if (!r->params) return;
    const size_t plen = sizeof(kAmzPrefix) - 1;
    // A header sent more than once is one line, its values joined with ","
    // in the order they arrived. The store keeps equal names newest first.
    std::string name;
    std::vector<const char*> values;
    auto flush = [&] {
        if (values.empty()) return;
        std::string joined;
        for (auto v = values.rbegin(); v != values.rend(); ++v) {
            if (v != values.rbegin()) joined += ',';
            joined += *v;
        }
        out->emplace(std::move(name), std::move(joined));
        values.clear();
    };
    for (const qox_fcgi_param* p = fcgi_params_next(r->params, kAmzPrefix); p;) {
        if (strncmp(p->key, kAmzPrefix, plen) != 0) break;
        std::string n = canonicalize_header_name(p->key);
        if (n != name) {
            flush();
            name = std::move(n);
        }
        values.push_back(p->value);
        const rb_node* nx = rb_next(&p->node);
        p = nx ? rb_entry_const(nx, qox_fcgi_param, node) : nullptr;
    }
    flush();
}

std::string canonicalize_resource(const quarn_req* r, bool slash_after_bucket) {
    std::string res = "/";
    if (r->bucket) {
        res += *r->bucket;
        if (slash_after_bucket || r->raw_key) res += '/';
        if (r->raw_key) res += *r->raw_key;
    }
    char sep = '?';
    for (const auto& [name, value] : r->query_params) {
        if (!is_part_of_canon_res(r, name)) continue;
        res += sep;
        res += name;
        if (value) {
            res += '=';
            res += *value;
        }
        sep = '&';
    }
    return res;
}

std::string build_string_to_sign(const quarn_req* r, const std::string& resource) {
    std::string s = r->method ? r->method : "";
    s += '\n';
    s += trimmed(quarn_req_param(r, "HTTP_CONTENT_MD5"));
    s += '\n';
    s += trimmed(quarn_req_param(r, "CONTENT_TYPE"));
    s += '\n';
    if (r->sign_date) s += r->sign_date;
    s += '\n';
    for (const auto& [name, value] : r->amz_headers) {
        s += name;
        s += ':';
        s += value;
        s += '\n';
    }
    s += resource;
    return s;
}

int authenticate_request(quarn_req* r) {
    if (!r->access_key_id && !r->signature) return 0;   // anonymous
    // Parsing never leaves one without the other, nor either empty.
    if (!r->access_key_id || !r->signature || r->access_key_id->empty() || r->signature->empty())
        return fail(r, S3_ERR_SIGNATURE_MISMATCH);
    // No HMAC is computed with an empty secret.
    if (r->user_info.secret_key[0] == '\0') return fail(r, S3_ERR_SIGNATURE_MISMATCH);

    uint8_t* sig = nullptr;
    size_t sig_len = 0;
    // A signature that is not base64 matches nothing: the client's error.
    if (base64_decode(r->signature->data(), r->signature->size(), &sig, &sig_len) != 0)
        return fail(r, S3_ERR_SIGNATURE_MISMATCH);

    canonicalize_headers(r);
    int m = signature_matches(r, canonicalize_resource(r, true), sig, sig_len);
    // A bucket request in the path style without a key is also accepted
    // when signed over the path as sent, "/<bucket>" without the "/" behind
    // it, with or without sub-resources ("/<bucket>?acl"): both name the same
    // bucket, and clients that sign what they send write it so. Nothing is
    // loosened for a key.
    if (m == 0 && r->path_style && r->bucket && !r->raw_key)
        m = signature_matches(r, canonicalize_resource(r, false), sig, sig_len);
    qox_free(sig);
    if (m < 0) return fail(r, S3_ERR_INTERNAL);
    if (m == 0) return fail(r, S3_ERR_SIGNATURE_MISMATCH);
    return 0;
}
