// Roll-forward of DELETE Bucket and of the multipart operations: a gateway
// killed (SIGKILL, by its test hook) right after each step of a bucket
// deletion, a completion, an abort, the deletion of a multipart object and
// a PUT over one; then a gateway with short time-outs rolls the intent
// record forward. Each operation ends done exactly once, or, killed before
// its point of no return, leaves the upload as it was; nothing stays under
// "/tmp/", in an upload's part directory, among the bucket's pending
// uploads, owner links or statistics entries.
//
// One stack per operation: every step runs on a bucket of its own, the
// gateway restarted between them.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_test/http_client.h"
#include "quarn_test/s3_cluster.h"

namespace {

using namespace quarn_test;
using Headers = std::map<std::string, std::string>;

constexpr size_t kPartBig = 5242880;   // every part but the last is at least this
constexpr size_t kPart2 = 1000, kPart3 = 777;

// Signature V2 headers of a request: `resource` is the path with its
// sub-resources; x-amz-* and Content-Type of `h` are signed.
Headers signed_headers(const S3User& u, const std::string& method, const std::string& resource, Headers h = {}) {
    char date[64];
    const time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string amz;
    for (const auto& [k, v] : h)   // lower-case names, in order
        if (k.rfind("x-amz-", 0) == 0) amz += k + ":" + v + "\n";
    const std::string ct = h.count("Content-Type") ? h["Content-Type"] : "";
    const std::string to_sign = method + "\n\n" + ct + "\n" + date + "\n" + amz + resource;
    unsigned char mac[20];
    unsigned len = 0;
    HMAC(EVP_sha1(), u.secret.data(), static_cast<int>(u.secret.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &len);
    unsigned char b64[64];
    EVP_EncodeBlock(b64, mac, static_cast<int>(len));
    h["Host"] = "127.0.0.1";
    h["Date"] = date;
    h["Authorization"] = "AWS " + u.access_key + ":" + reinterpret_cast<char*>(b64);
    return h;
}

std::string between(const std::string& s, const std::string& open, const std::string& close) {
    const size_t a = s.find(open);
    if (a == std::string::npos) return "";
    const size_t b = s.find(close, a + open.size());
    return b == std::string::npos ? "" : s.substr(a + open.size(), b - a - open.size());
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

template <typename F>
bool eventually_true(F f, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

struct Upload {
    std::string bucket, key, id;
    std::map<int, std::string> etags;   // quoted, as the gateway answers
    std::map<int, std::string> bodies;
};

// The stack and the requests of one user.
class Stack {
public:
    // `gateways` 2: a second gateway over the same storage, started and
    // stopped with the first (both read one gw.conf).
    explicit Stack(int gateways = 1) : c_(options(gateways)) {
        ok_ = c_.wait_ready();
        u_ = c_.add_user("user1@example.com");
        stop();
    }
    bool ok() const { return ok_; }
    const S3User& user() const { return u_; }
    S3Cluster& cluster() { return c_; }

    HttpResponse s3(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& h = {}) {
        // A bucket's resource is signed as "/<bucket>/" (with its sub-resource).
        std::string resource = path;
        const size_t q = resource.find('?');
        if (resource.find('/', 1) >= q) resource.insert(q == std::string::npos ? resource.size() : q, "/");
        HttpClient http(c_.port());
        return http.request(method, path, body, signed_headers(u_, method, resource, h));
    }
    HttpResponse anonymous(const std::string& method, const std::string& path) {
        HttpClient http(c_.port());
        return http.request(method, path, "", {{"Host", "127.0.0.1"}});
    }

    // A gateway that kills itself after `point` ("<tag>/<step>").
    void start_killing(const std::string& point) { start({"S3_GW_TEST_KILL_AFTER=" + point}); }
    // A gateway with the default time-outs (no roll-forward in a test's time).
    void start_plain() { start({}); }
    // A gateway with short time-outs: rolls forward at once.
    void start_rolling() {
        start({"S3_GW_REQUEST_TIMEOUT=1000", "S3_GW_COMPLETE_REQUEST_TIMEOUT=1000",
               "S3_GW_COMPLETE_REQUEST_TIMER_PERIOD=100"});
    }
    // The gateway ended by its hook after `point`; the request it served
    // got no success (`status`: nginx's answer).
    void expect_killed(const std::string& point, int status) {
        EXPECT_TRUE(status == 0 || status >= 500) << status;
        EXPECT_EQ(c_.gateway().wait_exit(), 128 + SIGKILL) << c_.gateway().log();
        EXPECT_NE(c_.gateway().log().find("test hook: killed after " + point), std::string::npos);
    }
    void stop() {
        EXPECT_EQ(c_.gateway().stop(), 0) << c_.gateway().log();
        if (c_.gateway2()) {
            EXPECT_EQ(c_.gateway2()->stop(), 0) << c_.gateway2()->log();
        }
    }
    // Until no intent record is left.
    void expect_rolled_forward() {
        EXPECT_TRUE(eventually_true([&] { return c_.list_names("/tmp/").empty(); })) << c_.gateway().log();
        EXPECT_TRUE(c_.gateway().running());
    }

    std::vector<std::string> names(const std::string& dir) { return c_.list_names(dir); }
    std::string part_dir(const Upload& up) {
        return "/m/" + up.bucket + "/p/" + up.key + up.id.substr(0, 16) + "/";
    }

    void make_bucket(const std::string& b, bool versioned) {
        ASSERT_EQ(s3("PUT", "/" + b).status, 200);
        if (!versioned) return;
        const std::string doc = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
        HttpResponse r = s3("PUT", "/" + b + "?versioning", doc);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // An upload with metadata and public-read, and parts of the sizes given.
    Upload start_upload(const std::string& b, const std::string& k, const std::vector<size_t>& sizes) {
        Upload up{b, k, "", {}, {}};
        HttpResponse r = s3("POST", "/" + b + "/" + k + "?uploads", "",
                            {{"x-amz-acl", "public-read"}, {"x-amz-meta-color", "blue"}});
        EXPECT_EQ(r.status, 200) << r.body;
        up.id = between(r.body, "<UploadId>", "</UploadId>");
        EXPECT_EQ(up.id.size(), 80u) << r.body;
        for (size_t i = 0; i < sizes.size(); i++) {
            const int n = static_cast<int>(i) + 1;
            std::string body(sizes[i], static_cast<char>('a' + i));
            HttpResponse p = put_part(up, n, body);
            EXPECT_EQ(p.status, 200) << p.body;
            up.etags[n] = p.headers["etag"];
            up.bodies[n] = body;
        }
        return up;
    }
    HttpResponse put_part(const Upload& up, int n, const std::string& body) {
        return s3("PUT", "/" + up.bucket + "/" + up.key + "?partNumber=" + std::to_string(n) + "&uploadId=" + up.id,
                  body);
    }
    HttpResponse complete(const Upload& up, const std::vector<int>& parts) {
        std::string doc = "<CompleteMultipartUpload>";
        for (int n : parts)
            doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + up.etags.at(n) +
                   "</ETag></Part>";
        doc += "</CompleteMultipartUpload>";
        return s3("POST", "/" + up.bucket + "/" + up.key + "?uploadId=" + up.id, doc);
    }
    HttpResponse list_parts(const Upload& up) {
        return s3("GET", "/" + up.bucket + "/" + up.key + "?uploadId=" + up.id);
    }
    HttpResponse abort(const Upload& up) {
        return s3("DELETE", "/" + up.bucket + "/" + up.key + "?uploadId=" + up.id);
    }

private:
    static S3ClusterOptions options(int gateways) {
        S3ClusterOptions o;
        o.gateways = gateways;
        // A gateway stopped right after it rolled forward may end with ops
        // the client API has not reaped yet (its stop does not drain
        // them), which the leak check at exit reports. The leak check is
        // off for these gateways; every other sanitizer check stays on.
        o.gw_env = {"ASAN_OPTIONS=detect_leaks=0"};
        return o;
    }
    void start(const std::vector<std::string>& conf) {
        std::string text;
        for (const std::string& l : conf) text += l + "\n";
        c_.sys().write(c_.gw_root() + "/gw.conf", text);
        c_.start_gateway();
        ASSERT_TRUE(c_.wait_ready()) << c_.gateway().log();
    }

    S3Cluster c_;
    S3User u_;
    bool ok_ = false;
};

// The object a completion of parts 1 and 3 makes: one version, the
// multipart ETag of two parts, the sum of their sizes, the metadata and
// the public-read ACL given at initiation; the unreferenced part 2 and the
// upload record gone.
void expect_completed(Stack& s, const Upload& up) {
    const std::string path = "/" + up.bucket + "/" + up.key;
    HttpResponse v = s.s3("GET", "/" + up.bucket + "?versions");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(occurrences(v.body, "<Version>"), 1u) << v.body;
    EXPECT_EQ(occurrences(v.body, "<DeleteMarker>"), 0u) << v.body;
    HttpResponse h = s.s3("HEAD", path);
    EXPECT_EQ(h.status, 200);
    const std::string etag = h.headers["etag"];
    EXPECT_EQ(etag.size(), 2u + 32u + 2u) << etag;
    EXPECT_NE(etag.find("-2\""), std::string::npos) << etag;
    EXPECT_EQ(h.headers["content-length"], std::to_string(kPartBig + kPart3));
    EXPECT_EQ(h.headers["x-amz-meta-color"], "blue");
    HttpResponse g = s.anonymous("GET", path);
    EXPECT_EQ(g.status, 200) << "public-read kept";
    EXPECT_TRUE(g.body == up.bodies.at(1) + up.bodies.at(3)) << g.body.size();
    const std::vector<std::string> parts = s.names(s.part_dir(up));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], s.part_dir(up) + "0000");
    EXPECT_EQ(parts[1], s.part_dir(up) + "0002");
    EXPECT_TRUE(s.names("/m/" + up.bucket + "/u/").empty());
    EXPECT_EQ(s.list_parts(up).status, 404);
}

// No trace of an upload that is gone.
void expect_upload_gone(Stack& s, const Upload& up) {
    EXPECT_TRUE(s.names(s.part_dir(up)).empty());
    EXPECT_TRUE(s.names("/m/" + up.bucket + "/u/").empty());
    EXPECT_EQ(s.list_parts(up).status, 404);
}

// ---- DELETE Bucket ----

bool has(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return true;
    return false;
}

TEST(RollForwardRows, DeleteBucketKilledAfterEachStep) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::string links = "/u/" + s.user().id + "/b/";
    const size_t stats = s.names("/s/").size();   // the user's own entry
    const std::vector<std::string> steps = {"add_tmp_delete_bucket_record", "delete_stat_entry_for_bucket",
                                            "delete_bucket_from_user",      "delete_bucket",
                                            "delete_upload_parts",          "delete_upload"};
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i]);
        const std::string point = "DELETE Bucket/" + steps[i];
        const std::string b = "del-" + std::to_string(i);
        s.start_killing(point);
        s.make_bucket(b, false);
        // Two pending uploads, removed one after the other.
        const Upload u1 = s.start_upload(b, "a", {kPart2, kPart3});
        const Upload u2 = s.start_upload(b, "b", {kPart3});
        s.expect_killed(point, s.s3("DELETE", "/" + b).status);
        s.start_rolling();
        s.expect_rolled_forward();
        EXPECT_EQ(s.s3("HEAD", "/" + b).status, 404);
        EXPECT_FALSE(has(s.names(links), links + b));
        EXPECT_EQ(s.names("/s/").size(), stats);
        EXPECT_TRUE(s.names(s.part_dir(u1)).empty());
        EXPECT_TRUE(s.names(s.part_dir(u2)).empty());
        EXPECT_TRUE(s.names("/m/" + b + "/u/").empty());
        s.stop();
    }
}

// What came after the interrupted deletion stays: a bucket made again
// under the name (only the former bucket's uploads go), and an object put
// before the record's delete (the bucket stays, with its statistics entry
// and owner link put back).
TEST(RollForwardRows, DeleteBucketRollForwardKeepsWhatCameSince) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::string links = "/u/" + s.user().id + "/b/";
    const size_t stats = s.names("/s/").size();

    s.start_killing("DELETE Bucket/delete_bucket");
    s.make_bucket("remade", false);
    const Upload old = s.start_upload("remade", "k", {kPart2});
    s.expect_killed("DELETE Bucket/delete_bucket", s.s3("DELETE", "/remade").status);
    s.start_plain();
    s.make_bucket("remade", false);
    const Upload fresh = s.start_upload("remade", "k2", {kPart3});
    s.stop();

    s.start_killing("DELETE Bucket/delete_bucket_from_user");
    s.make_bucket("busy", false);
    s.expect_killed("DELETE Bucket/delete_bucket_from_user", s.s3("DELETE", "/busy").status);
    s.start_plain();
    EXPECT_EQ(s.s3("PUT", "/busy/obj", "came later").status, 200);
    s.stop();

    s.start_rolling();
    s.expect_rolled_forward();
    EXPECT_EQ(s.s3("HEAD", "/remade").status, 200);
    EXPECT_TRUE(s.names(s.part_dir(old)).empty());
    EXPECT_EQ(s.list_parts(old).status, 404);
    EXPECT_EQ(s.list_parts(fresh).status, 200);
    EXPECT_EQ(s.names(s.part_dir(fresh)).size(), 1u);
    EXPECT_EQ(s.s3("HEAD", "/busy").status, 200);
    EXPECT_EQ(s.s3("GET", "/busy/obj").body, "came later");
    const std::vector<std::string> l = s.names(links);
    EXPECT_TRUE(has(l, links + "remade"));
    EXPECT_TRUE(has(l, links + "busy"));
    EXPECT_EQ(s.names("/s/").size(), stats + 2);
    s.stop();
}

// ---- complete ----

TEST(RollForwardRows, CompleteKilledAfterEachStep) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::vector<std::string> steps = {"add_tmp_complete_upload_record", "set_upload_status_completing",
                                            "create_object_from_upload", "delete_unreferenced_upload_parts",
                                            "delete_upload", "delete_tmp_record"};
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i]);
        const std::string point = "POST Object uploadId/" + steps[i];
        const std::string b = "cpl-" + std::to_string(i);
        s.start_killing(point);
        s.make_bucket(b, true);
        Upload up = s.start_upload(b, "obj", {kPartBig, kPart2, kPart3});
        s.expect_killed(point, s.complete(up, {1, 3}).status);
        const bool before_no_return = i == 0;
        if (i == 1) {
            // Completing: a part upload is refused, the parts stay; another
            // completion (of part 1 alone) answers OperationAborted and
            // leaves no intent record that would make a second version.
            s.start_plain();
            EXPECT_EQ(s.put_part(up, 2, "changed").status, 404);
            EXPECT_EQ(s.names(s.part_dir(up)).size(), 3u);
            HttpResponse again = s.complete(up, {1});
            EXPECT_EQ(again.status, 409);
            EXPECT_NE(again.body.find("OperationAborted"), std::string::npos) << again.body;
            EXPECT_TRUE(eventually_true([&] { return s.names("/tmp/").size() == 1; }));
            s.stop();
        }
        s.start_rolling();
        s.expect_rolled_forward();
        if (before_no_return) {
            // The upload stays usable: its parts list, and it completes (on a
            // gateway with the default time-outs: the rolling one gives a
            // request 1 s, too short for a loaded machine).
            s.stop();
            s.start_plain();
            HttpResponse l = s.list_parts(up);
            EXPECT_EQ(l.status, 200);
            EXPECT_EQ(occurrences(l.body, "<Part>"), 3u) << l.body;
            EXPECT_EQ(s.complete(up, {1, 3}).status, 200);
        }
        expect_completed(s, up);
        EXPECT_TRUE(s.names("/tmp/").empty());
        s.stop();
    }
}

// Two gateways roll the same completion forward at once: the object is
// made once, and each step's repetition is harmless.
TEST(RollForwardRows, TwoGatewaysRollOneCompletionForward) {
    Stack s(2);
    ASSERT_TRUE(s.ok());
    const std::string point = "POST Object uploadId/set_upload_status_completing";
    s.start_killing(point);
    s.make_bucket("two", true);
    const Upload up = s.start_upload("two", "obj", {kPartBig, kPart2, kPart3});
    s.expect_killed(point, s.complete(up, {1, 3}).status);
    EXPECT_EQ(s.cluster().gateway2()->stop(), 0);   // the second one, with the hook
    s.start_rolling();
    s.expect_rolled_forward();
    EXPECT_TRUE(s.cluster().gateway2()->running());
    expect_completed(s, up);
    s.stop();
}

// A completion over a multipart object of the same key (no versioning),
// killed while it replaces that object: the roll-forward makes the new
// object once and the old object's parts go.
TEST(RollForwardRows, CompleteOverAMultipartObjectKilled) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::vector<std::string> steps = {"add_tmp_delete_upload_record", "delete_object",
                                            "create_object_from_upload"};
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i]);
        const std::string point = "POST Object uploadId/" + steps[i];
        const std::string b = "over-" + std::to_string(i);
        s.start_plain();
        s.make_bucket(b, false);
        const Upload first = s.start_upload(b, "obj", {kPart2});
        ASSERT_EQ(s.complete(first, {1}).status, 200);
        const Upload second = s.start_upload(b, "obj", {kPart3});
        s.stop();
        s.start_killing(point);
        s.expect_killed(point, s.complete(second, {1}).status);
        s.start_rolling();
        s.expect_rolled_forward();
        EXPECT_TRUE(eventually_true([&] { return s.names(s.part_dir(first)).empty(); }));
        EXPECT_EQ(s.names(s.part_dir(second)).size(), 1u);
        HttpResponse g = s.s3("GET", "/" + b + "/obj");
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body, second.bodies.at(1));
        EXPECT_TRUE(s.names("/m/" + b + "/u/").empty());
        s.stop();
    }
}

// ---- abort ----

TEST(RollForwardRows, AbortKilledAfterEachStep) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::vector<std::string> steps = {"add_tmp_abort_upload_record", "set_upload_status_aborting",
                                            "delete_upload_parts", "delete_upload"};
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i]);
        const std::string point = "DELETE Object uploadId/" + steps[i];
        const std::string b = "abt-" + std::to_string(i);
        s.start_killing(point);
        s.make_bucket(b, false);
        Upload up = s.start_upload(b, "obj", {kPart2, kPart3, kPart2});
        s.expect_killed(point, s.abort(up).status);
        s.start_rolling();
        s.expect_rolled_forward();
        if (i == 0) {
            // Killed before the status change: the upload is as it was.
            HttpResponse l = s.list_parts(up);
            EXPECT_EQ(l.status, 200);
            EXPECT_EQ(occurrences(l.body, "<Part>"), 3u) << l.body;
            EXPECT_EQ(s.names("/m/" + b + "/u/").size(), 1u);
            EXPECT_EQ(s.abort(up).status, 204);
        }
        expect_upload_gone(s, up);
        s.stop();
    }
}

// The name server that holds "/tmp/" stops a while under a gateway that
// scans it: the gateway stays up and rolls forward once the server is back.
TEST(RollForwardRows, NameServerStoppedAWhile) {
    Stack s;
    ASSERT_TRUE(s.ok());
    const std::string point = "DELETE Object uploadId/set_upload_status_aborting";
    s.start_killing(point);
    s.make_bucket("pause", false);
    const Upload up = s.start_upload("pause", "obj", {kPart2});
    s.expect_killed(point, s.abort(up).status);
    s.start_rolling();
    s.cluster().ns().signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(3));   // many scan periods
    EXPECT_TRUE(s.cluster().gateway().running());
    s.cluster().ns().signal(SIGCONT);
    s.expect_rolled_forward();
    expect_upload_gone(s, up);
    s.stop();
}

// ---- DELETE of a multipart object, and a PUT over one ----

// What the key holds once the intent record is gone.
enum class Holds { old_object, nothing, new_object };

struct ReplaceCase {
    const char* method;
    const char* step;
    Holds holds;
};

TEST(RollForwardRows, DeleteAndPutOverKilledAfterEachStep) {
    Stack s;
    ASSERT_TRUE(s.ok());
    // Killed before the name's delete (the point of no return), the
    // object stays whole; after it, its parts go.
    const ReplaceCase cases[] = {
        {"DELETE", "add_tmp_delete_upload_record", Holds::old_object},
        {"DELETE", "delete_object", Holds::nothing},
        {"PUT", "add_tmp_delete_upload_record", Holds::old_object},
        {"PUT", "delete_object", Holds::nothing},
        {"PUT", "create_object", Holds::new_object},
    };
    int i = 0;
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.step);
        const std::string point = std::string(c.method) + " Object/" + c.step;
        const std::string b = "rpl-" + std::to_string(i++);
        s.start_killing(point);
        s.make_bucket(b, false);
        Upload up = s.start_upload(b, "obj", {kPart2});
        ASSERT_EQ(s.complete(up, {1}).status, 200);
        const std::string path = "/" + b + "/obj";
        s.expect_killed(point, s.s3(c.method, path, c.method == std::string("PUT") ? "the new object" : "").status);
        s.start_rolling();
        s.expect_rolled_forward();
        HttpResponse g = s.s3("GET", path);
        switch (c.holds) {
        case Holds::old_object:
            EXPECT_EQ(g.status, 200);
            EXPECT_EQ(g.body, up.bodies.at(1));
            EXPECT_EQ(s.names(s.part_dir(up)).size(), 1u);
            // It is still deleted like any multipart object.
            EXPECT_EQ(s.s3("DELETE", path).status, 204);
            EXPECT_EQ(s.s3("GET", path).status, 404);
            break;
        case Holds::nothing:
            EXPECT_EQ(g.status, 404) << g.body;
            EXPECT_TRUE(s.names(s.part_dir(up)).empty());
            break;
        case Holds::new_object:
            EXPECT_EQ(g.status, 200);
            EXPECT_EQ(g.body, "the new object");
            EXPECT_TRUE(s.names(s.part_dir(up)).empty());
            break;
        }
        EXPECT_TRUE(s.names("/m/" + b + "/u/").empty());
        s.stop();
    }
}

// A key written again after the deletion of its multipart object: the
// roll-forward deletes the old object's parts and nothing of the new
// object.
TEST(RollForwardRows, DeleteRollForwardSparesANewObject) {
    Stack s;
    ASSERT_TRUE(s.ok());
    s.start_killing("DELETE Object/delete_object");
    s.make_bucket("again", false);
    Upload up = s.start_upload("again", "obj", {kPart2});
    ASSERT_EQ(s.complete(up, {1}).status, 200);
    s.expect_killed("DELETE Object/delete_object", s.s3("DELETE", "/again/obj").status);
    s.start_plain();
    Upload up2 = s.start_upload("again", "obj", {kPart3});
    ASSERT_EQ(s.complete(up2, {1}).status, 200);
    s.stop();
    s.start_rolling();
    s.expect_rolled_forward();
    EXPECT_TRUE(s.names(s.part_dir(up)).empty());
    EXPECT_EQ(s.names(s.part_dir(up2)).size(), 1u);
    HttpResponse g = s.s3("GET", "/again/obj");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, up2.bodies.at(1));
    s.stop();
}

}  // namespace
