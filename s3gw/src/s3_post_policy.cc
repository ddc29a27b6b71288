// Browser POST policy and signature (see s3_post_policy.h).
#include "s3_post_policy.h"

#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>

#include "qox/log.h"
#include "qox/mem.h"
#include "s3_errors.h"
#include "s3_util.h"

namespace {

// Checks a browser POST upload against the policy carried in its form. get_post_auth_params picks
// the credentials out of the form, post_object_authenticate verifies the signature over the
// policy's base64 text, and validate_post_policy decodes that text, checks its expiration and
// applies its conditions. A condition that matches a form field marks it as covered, and a last
// pass refuses fields left uncovered. Results are 0 or an error row. The caller authenticates
// before it validates, so the JSON is parsed only once the signature has matched.
struct json_put {
    void operator()(json_object* o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// base64_decode's output is released with qox_free, so a plain unique_ptr, which would call
// delete, does not fit.
struct qox_free_del {
    void operator()(uint8_t* p) const { qox_free(p); }
};
using bytes_ptr = std::unique_ptr<uint8_t, qox_free_del>;

// Folds only ASCII A to Z, whatever the locale, so that names in a policy match the lower-case
// names the form is searched by.
std::string lower(const char* s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string* field(const post_form& f, const char* name) {
    auto it = f.fields.find(name);
    return it == f.fields.end() ? nullptr : &it->second.value;
}

// The field a "$name" operand names, or none.
form_field* referenced(post_form* form, const char* operand) {
    // "$Key" looks up "key". An operand without the dollar sign names no field, which the caller
    // treats as a failed condition.
    if (operand[0] != '$') return nullptr;
    auto it = form->fields.find(lower(operand + 1));
    return it == form->fields.end() ? nullptr : &it->second;
}

int check_eq_or_starts_with(post_form* form, json_object* a, json_object* b, bool eq) {
    if (!json_object_is_type(a, json_type_string) || !json_object_is_type(b, json_type_string))
        return S3_ROW_POLICY_CONDITION_FAILED;
    form_field* f = referenced(form, json_object_get_string(a));
    if (!f) return S3_ROW_POLICY_CONDITION_FAILED;
    const char* want = json_object_get_string(b);
    const size_t n = static_cast<size_t>(json_object_get_string_len(b));
    // The size test comes first in both cases, so memcmp never reads past the field. For
    // starts-with, "user/" accepts "user/a.txt" because the first 5 bytes agree; an empty prefix
    // accepts any value, yet the field must still be present.
    const bool ok = eq ? f->value.size() == n && memcmp(f->value.data(), want, n) == 0
                       : f->value.size() >= n && memcmp(f->value.data(), want, n) == 0;
    if (!ok) return S3_ROW_POLICY_CONDITION_FAILED;
    // Set only after a match; validate_post_policy relies on it to find fields that no condition
    // mentions.
    f->covered = 1;
    return 0;
}

int check_content_length_range(json_object* a, json_object* b, uint64_t content_length) {
    if (!json_object_is_type(a, json_type_int) || !json_object_is_type(b, json_type_int))
        return S3_ROW_POLICY_CONDITION_FAILED;
    // 32-bit bounds, compared as signed numbers with the remaining length.
    const int64_t lo = json_object_get_int(a), hi = json_object_get_int(b);
    // Capped before the cast, since a length above INT64_MAX would turn negative and pass as
    // small.
    const int64_t len = content_length > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(content_length);
    // Both bounds are inclusive: with a range of 1 to 100, 100 passes, 101 is too large and 0 is
    // too small.
    if (len > hi) return S3_ROW_ENTITY_TOO_LARGE;
    if (len < lo) return S3_ROW_ENTITY_TOO_SMALL;
    return 0;
}

int check_condition_array(post_form* form, json_object* c, uint64_t content_length) {
    if (json_object_array_length(c) != 3) return S3_ROW_POLICY_LIST_SIZE;
    json_object* op = json_object_array_get_idx(c, 0);
    if (!json_object_is_type(op, json_type_string)) return S3_ROW_POLICY_OPERATOR;
    const std::string name = lower(json_object_get_string(op));
    json_object* a = json_object_array_get_idx(c, 1);
    json_object* b = json_object_array_get_idx(c, 2);
    if (name == "eq") return check_eq_or_starts_with(form, a, b, true);
    if (name == "starts-with") return check_eq_or_starts_with(form, a, b, false);
    if (name == "content-length-range") return check_content_length_range(a, b, content_length);
    return S3_ROW_POLICY_OPERATOR;
}

int check_exact_match_in_json_object(post_form* form, json_object* c) {
    // One property per object: {"acl": "private"} is a condition, while an empty object or one
    // with two names is refused.
    if (json_object_object_length(c) != 1) return S3_ROW_POLICY_OBJECT_PROPERTIES;
    json_object_iter it;
    json_object_object_foreachC(c, it) {
        if (!json_object_is_type(it.val, json_type_string)) return S3_ROW_POLICY_OBJECT_VALUE;
        auto f = form->fields.find(lower(it.key));
        if (f == form->fields.end()) return S3_ROW_POLICY_CONDITION_FAILED;
        const size_t n = static_cast<size_t>(json_object_get_string_len(it.val));
        if (f->second.value.size() != n || memcmp(f->second.value.data(), json_object_get_string(it.val), n) != 0)
            return S3_ROW_POLICY_CONDITION_FAILED;
        f->second.covered = 1;
    }
    return 0;
}

int check_policy_expiration(json_object* exp, time_t now) {
    if (!json_object_is_type(exp, json_type_string)) return S3_ROW_POLICY_BAD_EXPIRATION;
    struct tm tm = {};
    if (parse_date_iso8601(json_object_get_string(exp), &tm) != 0) return S3_ROW_POLICY_BAD_EXPIRATION;
    // timegm reads the fields as UTC, so the zone offset is taken off afterwards: 12:00 with an
    // offset of 7200 seconds gives a limit of 10:00 UTC. The limit itself already counts as
    // expired.
    const long off = tm.tm_gmtoff;
    tm.tm_gmtoff = 0;
    const time_t limit = timegm(&tm) - off;
    return now < limit ? 0 : S3_ROW_POLICY_EXPIRED;
}

}  // namespace

int get_post_auth_params(const post_form& form, post_auth* out) {
    // Points into the form, which must therefore outlive `out`; the signature and the key id are
    // copied.
    out->policy = field(form, "policy");
    out->signature.reset();
    out->access_key_id.reset();
    if (const std::string* s = field(form, "signature")) out->signature = *s;
    if (const std::string* k = field(form, "awsaccesskeyid")) out->access_key_id = *k;
    // With neither of the two the POST counts as anonymous, even if a policy is present, and the
    // caller then skips the policy check.
    if (!out->access_key_id && !out->signature) return 0;
    if (!out->access_key_id) return S3_ROW_POST_NO_ACCESS_KEY;
    if (!out->policy) return S3_ROW_POST_NO_POLICY;
    if (!out->signature) return S3_ROW_POST_NO_SIGNATURE;
    return 0;
}

int post_object_authenticate(const char* secret, size_t secret_len, const std::string& policy,
                             const std::string& signature) {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    // An empty secret is refused before any HMAC is computed, since anyone could compute a
    // signature made with an empty key.
    if (secret_len == 0 ||
        !HMAC(EVP_sha1(), secret, static_cast<int>(secret_len), reinterpret_cast<const uint8_t*>(policy.data()),
              policy.size(), mac, &mac_len))
        return S3_ERR_SIGNATURE_MISMATCH;
    uint8_t* dec = nullptr;
    size_t dec_len = 0;
    if (base64_decode(signature.data(), signature.size(), &dec, &dec_len) != 0) return S3_ERR_SIGNATURE_MISMATCH;
    bytes_ptr hold(dec);
    // The lengths must agree first, as CRYPTO_memcmp reads mac_len bytes from both sides: 20 for
    // SHA-1. It takes the same time wherever the bytes differ, so timing does not reveal how much
    // of a signature was right.
    if (dec_len != mac_len || CRYPTO_memcmp(dec, mac, mac_len) != 0) return S3_ERR_SIGNATURE_MISMATCH;
    return 0;
}

int validate_post_policy(post_form* form, const std::string& policy_b64, uint64_t content_length, time_t now,
                         const char* trace_id) {
    uint8_t* dec = nullptr;
    size_t dec_len = 0;
    if (base64_decode(policy_b64.data(), policy_b64.size(), &dec, &dec_len) != 0) return S3_ROW_POLICY_INVALID;
    bytes_ptr hold(dec);
    const std::string text(reinterpret_cast<const char*>(dec), dec_len);
    qox_trace(7, "[%.*s] Policy: %s", 32, trace_id, text.c_str());

    json_tokener* tok = json_tokener_new();
    if (!tok) qox_alloc_failed();
    json_ptr doc(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
    // Read before the tokener is freed. A text that stops in the middle of a value does not report
    // success.
    const bool complete = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    if (!doc || !complete || text.find('\0') != std::string::npos || !json_object_is_type(doc.get(), json_type_object))
        return S3_ROW_POLICY_INVALID;

    json_object* expiration = nullptr;
    json_object* conditions = nullptr;
    json_object_iter it;
    json_object_object_foreachC(doc.get(), it) {
        if (strcmp(it.key, "expiration") == 0)
            expiration = it.val;
        else if (strcmp(it.key, "conditions") == 0)
            conditions = it.val;
        else
            return S3_ROW_POLICY_INVALID;
    }
    // json-c stores a JSON null as a null pointer, so `expiration` alone cannot tell a null value
    // from an absent name. An absent one is reported here; a null one fails the type check that
    // follows.
    if (!json_object_object_get_ex(doc.get(), "expiration", nullptr)) return S3_ROW_POLICY_NO_EXPIRATION;
    if (!json_object_object_get_ex(doc.get(), "conditions", nullptr)) return S3_ROW_POLICY_NO_CONDITIONS;
    if (int rc = check_policy_expiration(expiration, now)) return rc;
    if (!json_object_is_type(conditions, json_type_array)) return S3_ROW_POLICY_CONDITIONS_NOT_LIST;
    const size_t n = json_object_array_length(conditions);
    for (size_t i = 0; i < n; i++) {
        json_object* c = json_object_array_get_idx(conditions, i);
        int rc;
        if (json_object_is_type(c, json_type_array))
            rc = check_condition_array(form, c, content_length);
        else if (json_object_is_type(c, json_type_object))
            rc = check_exact_match_in_json_object(form, c);
        else
            rc = S3_ROW_POLICY_BAD_CONDITION;
        // The first failing condition ends the check and gives its own row.
        if (rc) return rc;
    }
    for (const auto& [name, f] : form->fields) {
        // These three carry the authentication itself, so no condition has to cover them.
        if (name == "awsaccesskeyid" || name == "signature" || name == "policy") continue;
        if (!f.covered) return S3_ROW_POLICY_EXTRA_FIELDS;
    }
    return 0;
}
