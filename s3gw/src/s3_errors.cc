// The S3 error table, the reason phrases and the error response.
#include "s3_errors.h"

#include <cinttypes>
#include <cstring>

#include "fcgi.h"
#include "qox_quarn/stor_err.h"

// Rows by number; {row, status, code, message}.
const s3_error_row s3_error_table[S3_ERR_ROWS] = {
    {0, 200, "",
     ""},
    {1, 500, "InternalError",
     "We encountered an internal error. Please try again."},
    {2, 400, "InvalidArgument",
     "AWS authorization header is invalid.  Expected AwsAccessKeyId:signature"},
    {3, 403, "RequestTimeTooSkewed",
     "The difference between the request time and the current time is too large."},
    {4, 403, "AccessDenied",
     "AWS authentication requires a valid Date or x-amz-date header"},
    {5, 403, "SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your key and signing method."},
    {6, 403, "InvalidAccessKeyId",
     "The AWS Access Key Id you provided does not exist in our records"},
    {7, 400, "InvalidArgument",
     "Unsupported Authorization Type"},
    {8, 400, "InvalidBucketName",
     "The specified bucket is not valid."},
    {9, 400, "InvalidArgument",
     "Conflicting query string parameters"},
    {10, 411, "MissingContentLength",
     "You must provide the Content-Length HTTP header"},
    {11, 400, "MissingSecurityHeader",
     "Your request was missing a required header"},
    {12, 400, "",
     ""},
    {13, 400, "MalformedACLError",
     "The XML you provided was not well-formed or did not validate against our published schema"},
    {14, 400, "UnexpectedContent",
     "This request does not support content"},
    {15, 400, "InvalidArgument",
     "Invalid id"},
    {16, 403, "AccessDenied",
     ""},
    {17, 400, "InvalidArgument",
     "Argument format not recognized"},
    {18, 400, "MetadataTooLarge",
     "Your metadata headers exceed the maximum allowed metadata size"},
    {19, 409, "BucketAlreadyExists",
     "The requested bucket name is not available. The bucket namespace is shared by all users of the system. Please select a different name and try again."},
    {20, 409, "BucketNotEmpty",
     "The bucket you tried to delete is not empty"},
    {21, 404, "NoSuchBucket",
     "The specified bucket does not exist"},
    {22, 409, "BucketAlreadyOwnedByYou",
     "Your previous request to create the named bucket succeeded and you already own it"},
    {23, 400, "InvalidArgument",
     "Authorization header is invalid -- one and only one ' ' (space) required"},
    {24, 400, "InvalidDigest",
     "The Content-MD5 you specified was an invalid"},
    {25, 405, "MethodNotAllowed",
     "The specified method is not allowed against this resource."},
    {26, 400, "InvalidArgument",
     "Provided max-keys not an integer or within integer range"},
    {27, 404, "NoSuchKey",
     "The specified key does not exist."},
    {28, 400, "KeyTooLongError",
     "Your key is too long"},
    {29, 400, "InvalidArgument",
     "Only one auth mechanism allowed; only the X-amz-Algorithm query parameter, Signature query string parameter or the Authorization header should be specified"},
    {30, 403, "AccessDenied",
     "Query-string authentication requires the Signature, Expires and AWSAccessKeyId parameters"},
    {31, 403, "AccessDenied",
     "Invalid date (should be seconds since epoch)"},
    {32, 400, "UnresolvableGrantByEmailAddress",
     "The e-mail address you provided does not match any account on record"},
    {33, 304, "",
     ""},
    {34, 412, "PreconditionFailed",
     "At least one of the pre-conditions you specified did not hold"},
    {35, 404, "",
     ""},
    {36, 404, "NoSuchUpload",
     "The specified multipart upload does not exist. The upload ID might be invalid, or the multipart upload might have been aborted or completed."},
    {37, 400, "InvalidArgument",
     "Part number must be an integer between 1 and 10000, inclusive"},
    {38, 400, "MalformedXML",
     "The XML you provided was not well-formed or did not validate against our published schema"},
    {39, 400, "InvalidPartOrder",
     "The list of parts was not in ascending order. Parts list must be specified in order by part number"},
    {40, 400, "InvalidPart",
     "One or more of the specified parts could not be found. The part might not have been uploaded, or the specified entity tag might not have matched the part's entity tag"},
    {41, 400, "EntityTooSmall",
     "Your proposed upload is smaller than the minimum allowed object size. Each part must be at least 5 MB in size, except the last part"},
    {42, 400, "InvalidArgument",
     "Provided part-number-marker not an integer or within integer range"},
    {43, 400, "InvalidArgument",
     "Provided max-parts not an integer or within integer range"},
    {44, 400, "InvalidArgument",
     "Argument max-parts must be an integer between 0 and 1000"},
    {45, 400, "InvalidArgument",
     "Argument part-number-marker must be an integer between 0 and 10000"},
    {46, 400, "InvalidArgument",
     "Provided max-uploads not an integer or within integer range"},
    {47, 400, "InvalidArgument",
     "Argument max-uploads must be an integer between 0 and 1000"},
    {48, 412, "PreconditionFailed",
     "At least one of the pre-conditions you specified did not hold"},
    {49, 400, "MalformedPOSTRequest",
     "The body of your POST request is not well-formed multipart/form-data."},
    {50, 400, "InvalidArgument",
     "POST requires exactly one file upload per request"},
    {51, 400, "MaxPostPreDataLengthExceeded",
     "Your POST request fields preceding the upload file was too large."},
    {52, 400, "InvalidArgument",
     "Bucket POST must contain a field named 'AWSAccessKeyId'. If it is specified, please check the order of the fields."},
    {53, 400, "InvalidArgument",
     "Bucket POST must contain a field named 'Signature'. If it is specified, please check the order of the fields."},
    {54, 400, "InvalidArgument",
     "Bucket POST must contain a field named 'policy'. If it is specified, please check the order of the fields."},
    {55, 400, "InvalidPolicyDocument",
     ""},
    {56, 400, "InvalidPolicyDocument",
     "Invalid policy: Policy missing expiration."},
    {57, 400, "InvalidPolicyDocument",
     "Invalid policy: Policy missing conditions."},
    {58, 400, "InvalidPolicyDocument",
     "Invalid policy: Invalid 'conditions' value: must be a List."},
    {59, 400, "InvalidArgument",
     "Bucket POST must contain a field named 'key'. If it is specified, please check the order of the fields."},
    {60, 400, "InvalidPolicyDocument",
     "Invalid policy: Invalid 'expiration' value"},
    {61, 400, "InvalidPolicyDocument",
     "Invalid policy: Invalid condition test: must be a List or Object."},
    {62, 400, "InvalidPolicyDocument",
     "Invalid policy: Invalid Simple-Condition: Simple-Conditions must have exactly one property specified."},
    {63, 400, "InvalidPolicyDocument",
     "Invalid policy: Invalid Simple-Condition: value must be a string."},
    {64, 403, "AccessDenied",
     "Invalid according to Policy: Policy Condition failed"},
    {65, 400, "InvalidPolicyDocument",
     "Invalid Policy: Invalid Simple-Condition: wrong number of arguments."},
    {66, 400, "InvalidPolicyDocument",
     "Invalid Policy: Invalid Condition: missing operation identifier."},
    {67, 400, "EntityTooLarge",
     "Your proposed upload exceeds the maximum allowed size"},
    {68, 403, "AccessDenied",
     "Invalid according to Policy: Policy expired."},
    {69, 403, "AccessDenied",
     "Invalid according to Policy: Extra input fields"},
    {70, 404, "NoSuchVersion",
     "The specified version does not exist."},
    {71, 400, "MissingRequestBodyError",
     "Request Body is empty"},
    {72, 400, "InvalidArgument",
     "Invalid version id specified"},
    {73, 400, "InvalidArgument",
     "A version-id marker cannot be specified without a key marker."},
    {74, 400, "UnresolvableGrantByEmailAddress",
     "The e-mail address you provided does not match any account on record."},
    {75, 408, "RequestTimeout",
     ""},
    {76, 504, "GatewayTimeout",
     ""},
    {77, 409, "OperationAborted",
     "A conflicting conditional operation is currently in progress against this resource. Try again."},
    {78, 400, "BadDigest",
     "The Content-MD5 you specified did not match what we received."},
    {79, 503, "ServiceUnavailable",
     "Service Unavailable"},
    {80, 400, "MaxMessageLengthExceeded",
     "Your request was too big."},
    {81, 501, "NotImplemented",
     "A header you provided implies functionality that is not implemented"},
    {82, 416, "InvalidRange",
     "The requested range is not satisfiable"},
    {83, 400, "InvalidArgument",
     "Object key must be UTF-8 text without control characters other than tab, line feed and carriage return"},
    {84, 507, "InsufficientStorage",
     "The storage is full: writes are refused until space is freed. Reads and deletes are served."},
    {85, 400, "InvalidRequest",
     "Request specific response headers cannot be used for anonymous GET requests."},
};

// Turns a row number into its table entry and accepts any int, so callers can pass a stored error
// without checking it. The reference points into the constant table and stays valid for the whole
// run.
const s3_error_row& s3_error_get(int row) {
    // The row is signed, so both ends are tested: -1 and S3_ERR_ROWS alike give the internal error
    // instead of reading outside the table.
    if (row < 0 || row >= S3_ERR_ROWS) return s3_error_table[S3_ERR_INTERNAL];
    // The position in the table decides, not the number written in the row, which is not compared
    // here. Entries must therefore stay in numerical order without gaps; one inserted in the
    // middle would shift the meaning of those after it.
    return s3_error_table[row];
}

// Chooses the answer for storage errors that have no S3 meaning of their own. Codes such as "not
// found" also end up as an internal error here, so a step that wants NoSuchBucket or a similar
// answer has to set its own row.
int s3_storage_error_row(uint32_t code) {
    // Tested first, so that a full storage gets its own answer whatever the retry test below would
    // say about the code.
    if (code == QOX_ERR_NO_SPACE) return S3_ERR_STORAGE_FULL;
    // Conditions that may pass, such as a lost connection, are reported as unavailable and not as
    // an internal error, which tells the client that a later attempt can succeed.
    if (qox_stor_err_is_retried(code) || qox_stor_err_is_connection(code)) return S3_ERR_SERVICE_UNAVAILABLE;
    return S3_ERR_INTERNAL;
}

namespace {

// Pairs a status code with the text that follows it in the status line.
struct http_reason {
    int32_t status;
    const char* phrase;
};

// Kept apart from the error table because many rows share one status: the phrase for 400 is
// written once here and not in each of those rows.
constexpr http_reason http_reasons[] = {
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {416, "Requested Range Not Satisfiable"},
    {501, "Not Implemented"},
};

}  // namespace

// Searches the list from the start; with so few entries no index is needed. For 409 it returns
// "Conflict". The returned text is a constant and must not be freed.
const char* get_http_error_reason(int32_t status) {
    for (const http_reason& r : http_reasons)
        if (r.status == status) return r.phrase;
    // An empty string and not null, because the caller prints the result with %s.
    return "";
}

// The document is written as the table holds it: the table's texts are our
// own constants, nothing from the request enters it.
long s3_render_error_response(qox_fcgi_writer* w, int row, const s3_error_response_info& info) {
    // Goes through s3_error_get, so a row outside the table still yields a complete internal error
    // response.
    const s3_error_row& e = s3_error_get(row);
    // The writer may already hold output, or may have no buffer yet, in which case the start is 0.
    // The value is needed at the end to count only what this call added.
    const uint32_t start = w->buf ? w->buf->done : 0;
    // For row 20 the line reads "Status: 409 Conflict". The results of the writes are OR-ed into
    // rc from here on, so one failure anywhere is still seen at the end.
    int rc = qox_fcgi_puts(w, "Status: %d %s\r\n", e.status, get_http_error_reason(e.status));
    // A missing date leaves the header in place with an empty value, since passing null to %s
    // would be undefined.
    rc |= qox_fcgi_puts(w, "Date: %s\r\nx-amz-req-time-micros: %d\r\n", info.date ? info.date : "",
                        info.req_time_micros);
    rc |= qox_fcgi_puts(w, "Content-type: application/xml\r\nConnection: close\r\n");
    // Tied to the status and not to a row number, so any further row with status 503 would get the
    // header too.
    if (e.status == 503) rc |= qox_fcgi_puts(w, "Retry-After: %d\r\n", S3_RETRY_AFTER_S);
    // Printed through %s so that a percent sign in the text is not taken as a format. Nothing is
    // added after it, so the caller has to supply complete lines, each with its own CRLF.
    if (info.extra_headers) rc |= qox_fcgi_puts(w, "%s", info.extra_headers);
    // A separate flag is needed because version 0 is a real value: it stands for the null version
    // and cannot also mean that no version header is wanted.
    if (info.with_version_id) {
        // A non-zero version is padded to 16 upper-case hex digits, so 4096 is written as
        // 0000000000001000, the same form as in the answer to a delete.
        if (info.version_id)
            rc |= qox_fcgi_puts(w, "x-amz-version-id: %016" PRIX64 "\r\n", info.version_id);
        else
            rc |= qox_fcgi_puts(w, "x-amz-version-id: null\r\n");
    }
    // The empty line ends the headers. Any new header has to be written before it, or it would
    // become part of the body.
    rc |= qox_fcgi_puts(w, "\r\n");
    // An answer to HEAD must not carry a body. A null method counts as not HEAD, and the
    // comparison is case-sensitive.
    const bool head = info.method && strcmp(info.method, "HEAD") == 0;
    // One non-empty text is enough for a body: row 16 has a code but no message and is sent with
    // an empty Message element. Rows 0, 12, 33 and 35 have neither and send headers only, as 304
    // requires.
    if (!head && (e.code[0] || e.message[0])) {
        // The two literals join into one format string. The texts are inserted without XML
        // escaping, so a new code or message in the table must not contain an ampersand or a
        // less-than sign; quotes and apostrophes are harmless inside an element.
        rc |= qox_fcgi_puts(w,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                            "<Error><Code>%s</Code><Message>%s</Message></Error>",
                            e.code, e.message);
    }
    // On failure the part already written stays in the writer, so the caller must not send it as a
    // whole response. This test also comes before the buffer is used below, which relies on the
    // writes having succeeded.
    if (rc) return -1;
    // The number of bytes this call added, headers and body together: with 120 bytes in the buffer
    // before and 420 after, the result is 300.
    return static_cast<long>(w->buf->done - start);
}
