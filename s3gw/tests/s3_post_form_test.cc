// Browser POST: the form parser, the closing-delimiter search over random
// buffer splits, and the policy and signature checks.
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qox/base.h"
#include "qox/mem.h"
#include "s3_post_form.h"
#include "s3_errors.h"
#include "s3_post_policy.h"
#include "s3_util.h"

namespace {

// Assembles browser-upload bodies from small part builders and follows them through each stage of
// a form POST. The boundary comes from the content type, the parser then collects the fields and
// reports where the file's bytes begin, and the delimiter scan finds where they end. The policy
// tests skip the body and fill a form directly, then check which credentials are present, the
// signature and the policy's conditions. Fixed cases pin the exact error rows, while seeded random
// input checks that results stay within the permitted rows and limits.
const std::string kB = "--xYzZY";

// The delimiter passed in already starts with its two dashes. The closing CR LF belongs to the
// next delimiter and not to the value, so parts can simply be joined.
std::string part(const std::string& name, const std::string& value, const std::string& b = kB) {
    return b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
// Stops after the blank line, so whatever the caller appends is file content. An empty name leaves
// the filename attribute out entirely, which is why the case with filename="" writes its header by
// hand.
std::string file_part(const std::string& filename = "", const std::string& b = kB) {
    std::string h = b + "\r\nContent-Disposition: form-data; name=\"file\"";
    if (!filename.empty()) h += "; filename=\"" + filename + "\"";
    return h + "\r\nContent-Type: text/plain\r\n\r\n";
}

struct Parsed {
    // Starts as a value that is not success, so a result that was never filled in cannot pass for
    // one.
    int rc = -1;
    post_form form;
    std::string key;
    size_t consumed = 0;
};

Parsed parse(const std::string& body, const std::string& b = kB) {
    Parsed p;
    // An exact-size copy: ASan catches a read past what was received.
    std::vector<uint8_t> data(body.begin(), body.end());
    // The bucket is handed in by the caller and not read from the body; consumed receives the
    // offset of the first file byte.
    p.rc = parse_multipart_form_data(b, data.data(), data.size(), "bkt", &p.form, &p.key, &p.consumed);
    return p;
}

// The media type is matched with its case, so "Multipart/form-data" is refused as a failed
// precondition, while a right type with no usable boundary is a malformed POST. Blanks around
// parameters and quotes around the value are dropped, and the last of two boundaries wins. The
// result has "--" in front, ready for use as a delimiter.
TEST(S3PostForm, Boundary) {
    // One length on each side of the limit: 70 characters are accepted and 71 are not.
    const std::string b70(70, 'b'), b71(71, 'b');
    struct {
        const char* ct;
        int rc;
        std::string boundary;
    } cases[] = {
        {nullptr, S3_ROW_POST_PRECONDITION, ""},
        {"text/plain", S3_ROW_POST_PRECONDITION, ""},
        {"Multipart/form-data; boundary=x", S3_ROW_POST_PRECONDITION, ""},
        {"multipart/form-data", S3_ROW_MALFORMED_POST, ""},
        {"multipart/form-data; boundary=", S3_ROW_MALFORMED_POST, ""},
        {"multipart/form-data; boundary=\"\"", S3_ROW_MALFORMED_POST, ""},
        {"multipart/form-data; boundary=abc", 0, "--abc"},
        {" multipart/form-data ;  charset=utf-8 ; boundary = \"a b\" ", 0, "--a b"},
        {"multipart/form-data; boundary=one; boundary=two", 0, "--two"},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(get_multipart_boundary(c.ct, &out), c.rc) << (c.ct ? c.ct : "(none)");
        // The output is only defined on success.
        if (c.rc == 0) {
            EXPECT_EQ(out, c.boundary);
        }
    }
    std::string out;
    EXPECT_EQ(get_multipart_boundary(("multipart/form-data; boundary=" + b70).c_str(), &out), 0);
    EXPECT_EQ(out, "--" + b70);
    EXPECT_EQ(get_multipart_boundary(("multipart/form-data; boundary=" + b71).c_str(), &out), S3_ROW_MALFORMED_POST);
}

// Field names are stored in lower case, but the x-ignore- prefix is matched as sent:
// "x-ignore-note" is dropped while "X-Ignore-kept" stays. A CR LF inside a value is kept unless
// the delimiter follows it, and text before the first delimiter is skipped.
TEST(S3PostForm, FieldsKeyAndFile) {
    const std::string head = "preamble line\r\n" + part("key", "uploads/${filename}") + part("Policy", "cG9s") +
                             part("X-Amz-Meta-Color", "blue") + part("x-ignore-note", "dropped") +
                             part("X-Ignore-kept", "kept") + part("multi", "line1\r\nline2") + file_part("a.txt");
    const std::string body = head + "FILE BYTES\r\n" + kB + "--\r\n";
    Parsed p = parse(body);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.key, "uploads/a.txt");
    // Everything up to the file part's blank line is consumed, so the next byte is the F of "FILE
    // BYTES".
    EXPECT_EQ(p.consumed, head.size());
    std::vector<std::string> names;
    for (auto& [n, f] : p.form.fields) names.push_back(n);
    // The map iterates in sorted order, so this list is sorted too, and the file part is not among
    // the fields.
    EXPECT_EQ(names, (std::vector<std::string>{"bucket", "key", "multi", "policy", "x-amz-meta-color", "x-ignore-kept"}));
    EXPECT_EQ(p.form.fields["bucket"].value, "bkt");
    EXPECT_EQ(p.form.fields["multi"].value, "line1\r\nline2");
    // The field holds the name after substitution as well, so a policy condition on $key is judged
    // against the name the object gets.
    EXPECT_EQ(p.form.fields["key"].value, "uploads/a.txt");

    // Without a file name the variable stays; a key without it is kept.
    EXPECT_EQ(parse(part("key", "u/${filename}") + file_part() + "x").key, "u/${filename}");
    EXPECT_EQ(parse(part("key", "plain") + file_part("f") + "x").key, "plain");
}

// A missing key is reported before a missing file, so a body with neither gives
// S3_ROW_POST_NO_KEY. The key is measured after the file name is put in: 1020 bytes plus "abcd"
// make 1024 and pass, plus "abcde" make 1025 and fail, although the raw text with "${filename}" is
// 1031 bytes in both.
TEST(S3PostForm, Refusals) {
    // One value of this size is refused while its first 20400 bytes are accepted; the preamble and
    // header-block cases use similar sizes to reach the same row.
    const std::string big(20480, 'v');
    const std::string kk(1025, 'k');
    // Fields that become metadata or headers are held to stricter rules than others. Metadata is
    // written as one "name=value" line per field, so a line break in a value would start another
    // line and "=" in a name would shift the split.
    struct {
        const char* what;
        std::string body;
        int rc;
    } cases[] = {
        {"no file", part("key", "k") + kB + "--\r\n", S3_ROW_POST_NO_FILE},
        {"no key, no file", part("other", "v") + kB + "--\r\n", S3_ROW_POST_NO_KEY},
        {"no key", part("other", "v") + file_part(), S3_ROW_POST_NO_KEY},
        {"empty key", part("key", "") + file_part(), S3_ROW_POST_NO_KEY},
        {"key made empty",
         part("key", "${filename}") + kB + "\r\nContent-Disposition: form-data; name=file; filename=\"\"\r\n\r\n",
         S3_ROW_POST_NO_KEY},
        {"key over 1024", part("key", kk) + file_part(), S3_ERR_KEY_TOO_LONG},
        {"key 1024 after the file name", part("key", std::string(1020, 'k') + "${filename}") + file_part("abcd"), 0},
        {"key 1025 after the file name", part("key", std::string(1020, 'k') + "${filename}") + file_part("abcde"),
         S3_ERR_KEY_TOO_LONG},
        {"value of 20480 bytes", part("key", "k") + part("v", big) + file_part(), S3_ROW_POST_PRE_DATA_TOO_LONG},
        {"value of 20400 bytes", part("key", "k") + part("v", big.substr(0, 20400)) + file_part(), 0},
        {"long preamble", std::string(20481, 'p') + "\r\n" + part("key", "k") + file_part(),
         S3_ROW_POST_PRE_DATA_TOO_LONG},
        {"long header block", kB + "\r\nX-Pad: " + big + "\r\n\r\nv\r\n", S3_ROW_POST_PRE_DATA_TOO_LONG},
        {"truncated header block", part("key", "k") + kB + "\r\nContent-Disposition: form-data; name=\"file\"\r\n",
         S3_ROW_MALFORMED_POST},
        {"delimiter in a header block", kB + "\r\nContent-Disposition: form-data; name=\"a\"\r\n" + kB + "\r\n\r\n",
         S3_ROW_MALFORMED_POST},
        {"value without its delimiter", part("key", "k") + kB + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
         S3_ROW_MALFORMED_POST},
        {"part without a name", kB + "\r\nContent-Disposition: form-data\r\n\r\nv\r\n" + part("key", "k") + file_part(),
         S3_ROW_MALFORMED_POST},
        {"name not a token", part("key", "k") + part("a b", "v") + file_part(), S3_ROW_MALFORMED_POST},
        {"name with =", part("key", "k") + part("x-amz-meta-a=b", "v") + file_part(), S3_ROW_MALFORMED_POST},
        {"CR LF in metadata", part("key", "k") + part("x-amz-meta-a", "v\r\nX-Injected: 1") + file_part(),
         S3_ROW_MALFORMED_POST},
        {"LF in a header field", part("key", "k") + part("Content-Type", "a\nb") + file_part(), S3_ROW_MALFORMED_POST},
        {"NUL in metadata", part("key", "k") + part("x-amz-meta-a", std::string("v\0w", 3)) + file_part(),
         S3_ROW_MALFORMED_POST},
        {"empty body", "", S3_ROW_POST_NO_KEY},
    };
    // EXPECT lets the remaining cases run after a failure, and the label says which one it was.
    for (auto& c : cases) EXPECT_EQ(parse(c.body).rc, c.rc) << c.what;

    // In another field a value ends at its first NUL.
    Parsed p = parse(part("key", "k") + part("note", std::string("ab\0cd", 5)) + file_part());
    ASSERT_EQ(p.rc, 0);
    // The same kind of value is refused outright in an x-amz-meta- field.
    EXPECT_EQ(p.form.fields["note"].value, "ab");
}

// The fields arrive unsorted and in mixed case, but the lines come out sorted by their lower-case
// names, with the standard headers after them. No content type is sent, so the default
// binary/octet-stream has to appear.
TEST(S3PostForm, MetadataLines) {
    Parsed p = parse(part("key", "k") + part("x-amz-meta-b", "2") + part("X-Amz-Meta-A", "1") +
                     part("cache-control", "no-cache") + part("expires", "never") + file_part());
    ASSERT_EQ(p.rc, 0);
    uint8_t buf[S3_POST_META_ROOM];
    uint32_t len = 0;
    ASSERT_EQ(write_post_user_meta_to_mem(p.form, buf, sizeof buf, &len), 0);
    const std::string lines = "x-amz-meta-a=1\nx-amz-meta-b=2\nContent-type=binary/octet-stream\n"
                              "Cache-control=no-cache\nExpires=never\n";
    // The block is a little-endian 32-bit length, the text, then one NUL. The stored length counts
    // the text alone.
    EXPECT_EQ(qox_get_le32(buf), lines.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 4), lines.size()), lines);
    EXPECT_EQ(buf[4 + lines.size()], 0);
    // Four bytes of length and one NUL make up the five extra bytes.
    EXPECT_EQ(len, lines.size() + 5);

    // The same lines as entries, for the object's metadata blob.
    std::multimap<std::string, std::string> entries;
    post_form_meta_lines(p.form, &entries);
    // A multimap compares in key order, so the order in which the entries were added does not
    // matter here.
    const std::multimap<std::string, std::string> want = {{"x-amz-meta-a", "1"},
                                                          {"x-amz-meta-b", "2"},
                                                          {"Content-type", "binary/octet-stream"},
                                                          {"Cache-control", "no-cache"},
                                                          {"Expires", "never"}};
    EXPECT_EQ(entries, want);

    // Metadata over the room: 18, nothing else lost.
    p.form.fields["x-amz-meta-big"].value = std::string(2100, 'm');
    // This one value of 2100 bytes is enough to exceed the room; the function must report it and
    // not write a shortened block.
    EXPECT_EQ(write_post_user_meta_to_mem(p.form, buf, sizeof buf, &len), S3_ERR_METADATA_TOO_LARGE);
}

// The file's bytes as the scan gives them, over one split of the stream.
std::string scan(const std::string& stream, const std::vector<size_t>& cuts, bool* found) {
    // Lives across the buffers: it remembers how much of a possible delimiter the previous ones
    // ended with. A new stream needs a freshly initialised one.
    post_delim_scan s;
    post_delim_scan_init(&s, kB);
    std::string out;
    size_t at = 0;
    // Runs once more than there are cuts, for the stretch from the last cut to the end; without
    // cuts the stream is one buffer. Cuts must ascend and stay within the stream.
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        // The extra room is needed because bytes held back earlier may turn out to be file
        // content. They are then given out with this buffer, which can return more bytes than it
        // received.
        std::vector<uint8_t> buf(end - at + S3_POST_DELIM_RESERVE);
        std::copy(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end), buf.begin());
        const size_t n = post_delim_scan_buffer(&s, buf.data(), end - at, buf.size());
        // Only the first n bytes are file content; the rest of the buffer is held back or lies
        // beyond the file's end.
        out.append(reinterpret_cast<char*>(buf.data()), n);
        at = end;
    }
    *found = s.end_found;
    // Nothing is flushed at the end, so bytes still held as a possible delimiter are left out of
    // the result.
    return out;
}

// Each file is followed by a real delimiter, and the output must equal the file exactly: a false
// start inside the file may lose no byte, and nothing after the first delimiter may appear.
TEST(S3PostForm, DelimiterSearchOverRandomSplits) {
    // The fixed default makes runs repeatable. The variable overrides it, and base 0 lets it be
    // given in hexadecimal.
    std::mt19937_64 rng(getenv("QUARN_FUZZ_SEED") ? strtoull(getenv("QUARN_FUZZ_SEED"), nullptr, 0) : 42);
    // Files that hold parts of the delimiter, and an empty one.
    const std::vector<std::string> files = {
        "", "plain", "\r", "\r\n", "\r\n-", "\r\n--xYz", "a\r\n--xYzZ", "\r\n--xYzZ-x\r\n--", std::string(1000, '-'),
        std::string("\r\n--xYzZ\0Y", 11),
    };
    // The first ends the form at once; the second has another part after the file, which must end
    // the file just the same.
    const std::vector<std::string> tails = {"\r\n" + kB + "--\r\n", "\r\n" + kB + "\r\nContent-Disposition: x\r\n\r\nsubmit\r\n" + kB + "--"};
    for (int iter = 0; iter < 1000; iter++) {
        const std::string& f = files[rng() % files.size()];
        const std::string stream = f + tails[rng() % tails.size()];
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            // Steps of 1 to 12 bytes give no empty buffers. CR LF and the delimiter together are 9
            // bytes, so they may be spread over as many as nine buffers or lie whole in one.
            at += 1 + rng() % 12;
            if (at >= stream.size()) break;
            cuts.push_back(at);
        }
        bool found = false;
        EXPECT_EQ(scan(stream, cuts, &found), f) << iter;
        EXPECT_TRUE(found);
    }
    // A stream that never closes: not found, and nothing that may begin
    // the delimiter is given out as file bytes.
    bool found = true;
    // The cuts give "dat", "a\r\n-" and "-xY", so the possible delimiter starts in one buffer and
    // is still open when the stream ends.
    EXPECT_EQ(scan("data\r\n--xY", {3, 7}, &found), "data");
    EXPECT_FALSE(found);
}

TEST(S3PostForm, ParserSurvivesTruncationAndMutation) {
    const std::string body = "pre\r\n" + part("key", "a/${filename}") + part("policy", "e30=") +
                             part("x-amz-meta-x", "y") + file_part("n.bin") + "DATA\r\n" + kB + "--\r\n";
    // Covers each prefix, from the empty body to the complete one.
    for (size_t n = 0; n <= body.size(); n++) {
        Parsed p = parse(body.substr(0, n));
        EXPECT_TRUE(p.rc == 0 || p.rc == S3_ROW_MALFORMED_POST || p.rc == S3_ROW_POST_NO_KEY ||
                    p.rc == S3_ROW_POST_NO_FILE)
            << n << " " << p.rc;
        // Success comes as soon as the file part's header block is complete, so prefixes cut
        // within the file's bytes are accepted too.
        if (p.rc == 0) {
            EXPECT_LE(p.consumed, n);
        }
    }
    std::mt19937_64 rng(7);
    // Mostly characters the parser gives meaning to. The array holds a NUL of its own, so its size
    // is taken with sizeof, less one for the terminator; strlen would stop too early.
    const char alphabet[] = "\r\n-:;=\"\0xYzZ ";
    for (int iter = 0; iter < 5000; iter++) {
        // Each round changes one to six bytes of a fresh copy, so damage does not build up from
        // round to round.
        std::string m = body;
        for (int k = 0, e = 1 + static_cast<int>(rng() % 6); k < e; k++)
            m[rng() % m.size()] = alphabet[rng() % (sizeof alphabet - 1)];
        // The added one lets the cut length reach the full size, so mutated but uncut bodies occur
        // too.
        Parsed p = parse(m.substr(0, rng() % (m.size() + 1)));
        if (p.rc == 0) {
            EXPECT_LE(p.consumed, m.size());
            // Whatever the damage, an accepted form must have a key that is not empty and is
            // within the 1024-byte limit.
            EXPECT_FALSE(p.key.empty());
            EXPECT_LE(p.key.size(), 1024u);
        }
    }
}

// ---- policy and signature ----

std::string b64(const std::string& s) {
    char* out = nullptr;
    size_t n = 0;
    EXPECT_EQ(base64_encode(s.data(), s.size(), &out, &n), 0);
    // Copied by length before the encoder's buffer is released; that buffer belongs to the caller
    // and goes back through qox_free.
    std::string r(out, n);
    qox_free(out);
    return r;
}

// HMAC-SHA1 over the text exactly as given. For a form this is the base64 policy, not the JSON
// inside it.
std::string sign(const std::string& secret, const std::string& text) {
    uint8_t mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(text.data()),
         text.size(), mac, &len);
    return b64(std::string(reinterpret_cast<char*>(mac), len));
}

// Names are stored as written, so they must be in lower case, as the parser would leave them.
post_form form_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    post_form f;
    for (auto [n, v] : fields) f.fields[n].value = v;
    return f;
}

// A policy alone counts as anonymous and leaves the access key unset. Once a key or a signature is
// present, all three fields are required, and a missing access key is reported before a missing
// policy.
TEST(S3PostPolicy, Credentials) {
    post_auth a;
    EXPECT_EQ(get_post_auth_params(form_of({{"policy", "x"}}), &a), 0);
    EXPECT_FALSE(a.access_key_id);
    EXPECT_EQ(get_post_auth_params(form_of({{"signature", "s"}}), &a), S3_ROW_POST_NO_ACCESS_KEY);
    EXPECT_EQ(get_post_auth_params(form_of({{"awsaccesskeyid", "k"}, {"signature", "s"}}), &a), S3_ROW_POST_NO_POLICY);
    EXPECT_EQ(get_post_auth_params(form_of({{"awsaccesskeyid", "k"}, {"policy", "p"}}), &a), S3_ROW_POST_NO_SIGNATURE);
    const post_form full = form_of({{"awsaccesskeyid", "k"}, {"policy", "p"}, {"signature", "s"}});
    EXPECT_EQ(get_post_auth_params(full, &a), 0);
    EXPECT_EQ(*a.access_key_id, "k");
    EXPECT_EQ(*a.policy, "p");

    const std::string secret(40, 's'), policy = b64("{}");
    const std::string good = sign(secret, policy);
    EXPECT_EQ(post_object_authenticate(secret.data(), secret.size(), policy, good), 0);
    std::string flipped = good;
    // Swaps one character for another that is valid in base64, and picks it so that the text is
    // sure to change.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    // One changed character, a signature over other text, text that is not base64, base64 of the
    // wrong length, and another secret. The same row answers each, so a client does not learn
    // which check failed.
    for (const std::string& bad : {flipped, sign(secret, policy + "x"), std::string("!!!"), b64("short"),
                                   sign(std::string(40, 't'), policy)})
        EXPECT_EQ(post_object_authenticate(secret.data(), secret.size(), policy, bad), S3_ERR_SIGNATURE_MISMATCH)
            << bad;
    EXPECT_EQ(post_object_authenticate("", 0, policy, good), S3_ERR_SIGNATURE_MISMATCH);
}

// A policy must have the right shape, be unexpired, have conditions that hold, and cover the
// form's fields. The policy, awsaccesskeyid and signature fields need no condition, as the first
// case shows. Operators and field names ignore case, so "EQ" and "$Key" work, but the top-level
// "Expiration" does not.
TEST(S3PostPolicy, Rules) {
    const time_t now = 1700000000;   // 2023-11-14T22:13:20Z
    const std::string future = "\"2023-11-15T00:00:00.000Z\"";
    // The expiration is inserted as raw JSON, quotes included, so a case can pass a bare number;
    // when left empty it falls back to a time under two hours after now.
    auto doc = [&](const std::string& conditions, const std::string& exp = "") {
        return "{\"expiration\":" + (exp.empty() ? future : exp) + ",\"conditions\":" + conditions + "}";
    };
    // Covers the two fields that need a condition, so a case that adds one more condition tests
    // that condition alone.
    const std::string covered = "{\"bucket\":\"bkt\"},[\"starts-with\",\"$Key\",\"user/\"]";
    struct {
        const char* what;
        std::string policy;
        // Matters only with a content-length-range, whose ends are inclusive: for 1 to 10, a
        // length of 10 passes, 11 is too large and 0 is too small.
        uint64_t length;
        int rc;
    } cases[] = {
        {"all covered", doc("[" + covered + "]"), 5, 0},
        {"empty starts-with", doc("[{\"bucket\":\"bkt\"},[\"starts-with\",\"$key\",\"\"]]"), 5, 0},
        {"eq", doc("[{\"bucket\":\"bkt\"},[\"EQ\",\"$key\",\"user/photo.jpg\"]]"), 5, 0},
        {"eq differs", doc("[{\"bucket\":\"bkt\"},[\"eq\",\"$key\",\"user/photo\"]]"), 5, S3_ROW_POLICY_CONDITION_FAILED},
        {"starts-with differs", doc("[{\"bucket\":\"bkt\"},[\"starts-with\",\"$key\",\"other/\"]]"), 5,
         S3_ROW_POLICY_CONDITION_FAILED},
        {"missing field", doc("[" + covered + ",{\"acl\":\"private\"}]"), 5, S3_ROW_POLICY_CONDITION_FAILED},
        {"no $", doc("[" + covered + ",[\"eq\",\"key\",\"x\"]]"), 5, S3_ROW_POLICY_CONDITION_FAILED},
        {"operand not text", doc("[" + covered + ",[\"eq\",\"$key\",5]]"), 5, S3_ROW_POLICY_CONDITION_FAILED},
        {"bucket uncovered", doc("[[\"starts-with\",\"$key\",\"\"]]"), 5, S3_ROW_POLICY_EXTRA_FIELDS},
        {"number condition", doc("[" + covered + ",5]"), 5, S3_ROW_POLICY_BAD_CONDITION},
        {"two properties", doc("[{\"bucket\":\"bkt\",\"key\":\"user/photo.jpg\"}]"), 5, S3_ROW_POLICY_OBJECT_PROPERTIES},
        {"no property", doc("[{}]"), 5, S3_ROW_POLICY_OBJECT_PROPERTIES},
        {"property not text", doc("[{\"bucket\":1}]"), 5, S3_ROW_POLICY_OBJECT_VALUE},
        {"list of two", doc("[[\"eq\",\"$key\"]]"), 5, S3_ROW_POLICY_LIST_SIZE},
        {"operator not text", doc("[[1,\"$key\",\"x\"]]"), 5, S3_ROW_POLICY_OPERATOR},
        {"unknown operator", doc("[[\"lt\",\"$key\",\"x\"]]"), 5, S3_ROW_POLICY_OPERATOR},
        {"range fits", doc("[" + covered + ",[\"content-length-range\",1,10]]"), 10, 0},
        {"range over", doc("[" + covered + ",[\"content-length-range\",1,10]]"), 11, S3_ROW_ENTITY_TOO_LARGE},
        {"range under", doc("[" + covered + ",[\"content-length-range\",1,10]]"), 0, S3_ROW_ENTITY_TOO_SMALL},
        {"range not numbers", doc("[" + covered + ",[\"content-length-range\",\"1\",10]]"), 5,
         S3_ROW_POLICY_CONDITION_FAILED},
        {"negative minimum", doc("[" + covered + ",[\"content-length-range\",-1,10]]"), 5, 0},
        {"expired", doc("[" + covered + "]", "\"2023-11-14T22:13:19.000Z\""), 5, S3_ROW_POLICY_EXPIRED},
        {"expires now", doc("[" + covered + "]", "\"2023-11-14T22:13:20Z\""), 5, S3_ROW_POLICY_EXPIRED},
        {"bad time", doc("[" + covered + "]", "\"tomorrow\""), 5, S3_ROW_POLICY_BAD_EXPIRATION},
        {"time not text", doc("[" + covered + "]", "1"), 5, S3_ROW_POLICY_BAD_EXPIRATION},
        {"conditions not a list", doc("{}"), 5, S3_ROW_POLICY_CONDITIONS_NOT_LIST},
        {"no expiration", "{\"conditions\":[]}", 5, S3_ROW_POLICY_NO_EXPIRATION},
        {"no conditions", "{\"expiration\":" + future + "}", 5, S3_ROW_POLICY_NO_CONDITIONS},
        {"other key", "{\"expiration\":" + future + ",\"conditions\":[],\"x\":1}", 5, S3_ROW_POLICY_INVALID},
        {"Expiration", "{\"Expiration\":" + future + ",\"conditions\":[]}", 5, S3_ROW_POLICY_INVALID},
        {"not JSON", "{\"expiration\":", 5, S3_ROW_POLICY_INVALID},
        {"not an object", "[1]", 5, S3_ROW_POLICY_INVALID},
        {"NUL inside", std::string("{}\0", 3), 5, S3_ROW_POLICY_INVALID},
    };
    for (auto& c : cases) {
        // Rebuilt for each case because validation takes the form by non-const pointer.
        post_form f = form_of({{"bucket", "bkt"}, {"key", "user/photo.jpg"}, {"policy", "p"}, {"awsaccesskeyid", "k"},
                               {"signature", "s"}});
        EXPECT_EQ(validate_post_policy(&f, b64(c.policy), c.length, now, "0"), c.rc) << c.what;
    }
    // The same conditions now fail on the value: "photo.jpg" does not start with "user/".
    post_form f = form_of({{"bucket", "bkt"}, {"key", "photo.jpg"}});
    EXPECT_EQ(validate_post_policy(&f, b64(doc("[" + covered + "]")), 5, now, "0"), S3_ROW_POLICY_CONDITION_FAILED);
    // Text that is not base64 gives the same row as base64 that does not hold a valid document.
    EXPECT_EQ(validate_post_policy(&f, "!!", 5, now, "0"), S3_ROW_POLICY_INVALID);
    // A zone offset moves the limit: 23:00+02:00 is 21:00Z, past.
    EXPECT_EQ(validate_post_policy(&f, b64(doc("[]", "\"2023-11-14T23:00:00+02:00\"")), 5, now, "0"),
              S3_ROW_POLICY_EXPIRED);
}

TEST(S3PostPolicy, RandomDocumentsNeverCrash) {
    std::mt19937_64 rng(11);
    // Whole tokens, not random bytes, so that some documents get past the JSON parser and reach
    // the condition checks. 2147483648 is one more than a signed 32-bit integer holds.
    const char* const tokens[] = {"{", "}", "[", "]", ",", ":", "\"expiration\"", "\"conditions\"", "\"eq\"",
                                  "\"starts-with\"", "\"content-length-range\"", "\"$key\"", "\"$bucket\"", "1",
                                  "-1", "2147483648", "null", "true", "1.5", "\"2030-01-01T00:00:00Z\"", "\"\""};
    for (int iter = 0; iter < 1000; iter++) {
        std::string text;
        // Joins 1 to 20 tokens without regard for grammar.
        for (int k = 0, n = 1 + static_cast<int>(rng() % 20); k < n; k++) text += tokens[rng() % std::size(tokens)];
        post_form f = form_of({{"bucket", "b"}, {"key", "k"}});
        const int rc = validate_post_policy(&f, b64(text), 5, 1700000000, "0");
        // The result must be success or one of the rows a policy can produce; the document is
        // printed so that a failure can be repeated.
        EXPECT_TRUE(rc == 0 || rc == S3_ROW_ENTITY_TOO_SMALL || (rc >= 55 && rc <= 69)) << text << " " << rc;
    }
}

}  // namespace
