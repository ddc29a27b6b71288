// Browser POST authentication: the three form fields AWSAccessKeyId,
// policy and Signature, the policy's signature (HMAC-SHA1 of the policy's
// base64 text under the user's secret key) and the policy document's
// rules (json-c).
//
// Policy document: a JSON object with exactly "expiration" (an ISO 8601
// time) and "conditions" (a list of ["eq"|"starts-with", "$field", text],
// ["content-length-range", min, max] or {"field": text}). Field names are
// compared in lower case; every form field but awsaccesskeyid, signature
// and policy must be matched by a condition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "s3_post_form.h"

struct post_auth {
    const std::string* policy = nullptr;    // into the form's field, or none
    std::optional<std::string> access_key_id;
    std::optional<std::string> signature;
};

// The credentials of a form: 0 (anonymous when neither key nor signature
// is given), 52 signature without a key, 54 key without policy, 53 key and
// policy without signature.
int get_post_auth_params(const post_form& form, post_auth* out);

// The signature field against the HMAC of the policy text: 0, or 5 (also
// for a signature that is no base64 of 20 bytes).
int post_object_authenticate(const char* secret, size_t secret_len, const std::string& policy,
                             const std::string& signature);

// The policy's rules for a form whose remaining body is `content_length`
// bytes, at `now` (seconds): 0, or the row (41, 55 to 69). Matched fields
// are marked covered. `trace_id` prefixes the trace of the document.
int validate_post_policy(post_form* form, const std::string& policy_b64, uint64_t content_length, time_t now,
                         const char* trace_id);
