// Browser POST form data (see s3_post_form.h).
#include "s3_post_form.h"

#include <cstring>

#include "qox/base.h"
#include "qox/log.h"
#include "s3_errors.h"

namespace {

// Reads a browser's multipart form upload and prepares its fields for storage.
// get_multipart_boundary yields the delimiter with its leading dashes, which both
// parse_multipart_form_data and post_delim_scan_init expect. The parser collects fields until the
// file part and reports where the file's bytes begin. The collected fields then become metadata
// lines, either as map entries or as a ready block, while the delimiter scan finds the end of the
// file across successive buffers, keeping a possible partial delimiter between calls.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// RFC 7230 token characters.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        // strchr also finds the string's own terminator, so a NUL byte would count as a match
        // without the second test.
        if (!strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
    }
    return true;
}

// Fields whose values reach metadata lines or response headers.
bool becomes_header(const std::string& name) {
    // The names are compared in lower case, so the caller must pass a name that has already been
    // through lower().
    static const char* const kNames[] = {"content-type",        "cache-control",    "content-language",
                                         "content-disposition", "content-encoding", "expires"};
    if (name.compare(0, 11, "x-amz-meta-") == 0) return true;
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

// Lines of data[0, len): the next complete line from `p`, or none.
struct line_reader {
    const char* data;
    size_t len;
    size_t p;
    // The line [p, end) with its line feed; false when no line feed follows.
    bool next(std::string_view* line) {
        if (p >= len) return false;
        const void* lf = memchr(data + p, '\n', len - p);
        // An unfinished last line is not returned and p stays where it is; callers treat this as
        // the end of usable data.
        if (!lf) return false;
        const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
        *line = std::string_view(data + p, end - p);
        p = end;
        return true;
    }
};

// Only the start of the line is compared, so with boundary "--X" both "--X\r\n" and the closing
// "--X--\r\n" match.
bool is_delim(std::string_view line, std::string_view boundary) { return line.substr(0, boundary.size()) == boundary; }

}  // namespace

// Splits a header value into its main part and its parameters: `form-data; name="a"` gives main
// "form-data" and name = a. A piece without "=" is stored with an empty value, and a repeated name
// keeps the last one. Entries already in *params are not cleared.
void parse_header_params(std::string_view text, std::string* main, std::map<std::string, std::string>* params) {
    size_t semi = text.find(';');
    *main = std::string(trim(text.substr(0, semi)));
    while (semi != std::string_view::npos) {
        text.remove_prefix(semi + 1);
        semi = text.find(';');
        std::string_view piece = trim(text.substr(0, semi));
        const size_t eq = piece.find('=');
        std::string_view name = piece, value;
        if (eq != std::string_view::npos) {
            name = trim(piece.substr(0, eq));
            value = trim(piece.substr(eq + 1));
            // The size test keeps a single quote character from being taken as both the opening
            // and the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        }
        (*params)[std::string(name)] = std::string(value);
    }
}

int get_multipart_boundary(const char* content_type, std::string* boundary) {
    if (!content_type) return S3_ROW_POST_PRECONDITION;
    std::string main;
    std::map<std::string, std::string> params;
    parse_header_params(content_type, &main, &params);
    if (main.compare(0, 10, "multipart/") != 0) return S3_ROW_POST_PRECONDITION;
    auto it = params.find("boundary");
    // This limit also bounds the delimiter that the scan later builds, and with it the number of
    // bytes held back between buffers.
    if (it == params.end() || it->second.empty() || it->second.size() > S3_POST_BOUNDARY_MAX)
        return S3_ROW_MALFORMED_POST;
    *boundary = "--" + it->second;
    return 0;
}

// Returns 0 or an error row. *consumed is set only on success, but `form` may already hold fields
// when an error is returned. The views used here point into `data`, so values are copied before
// they are stored.
int parse_multipart_form_data(std::string_view boundary, const uint8_t* data, size_t len, const std::string& bucket,
                              post_form* form, std::string* key, size_t* consumed) {
    line_reader rd{reinterpret_cast<const char*>(data), len, 0};
    std::string_view line;

    // 1. The first delimiter, past a preamble.
    size_t total = 0;
    for (;;) {
        if (!rd.next(&line)) {
            // Moving to the end skips the part loop, so a body without any delimiter is reported
            // through the key check below.
            rd.p = len;     // no part can follow
            break;
        }
        total += line.size();
        if (total > S3_POST_LINES_LIMIT) return S3_ROW_POST_PRE_DATA_TOO_LONG;
        if (is_delim(line, boundary)) break;
    }

    // 2. The parts, up to the file.
    bool file_found = false;
    while (rd.p < len) {
        // The header block, up to an empty line.
        std::string disposition;
        bool have_disposition = false;
        // The count restarts for each header block and each value, so the limit applies to each of
        // them and not to the form as a whole.
        total = 0;
        for (;;) {
            if (!rd.next(&line)) return S3_ROW_MALFORMED_POST;
            if (line == "\r\n") break;
            total += line.size();
            if (total > S3_POST_LINES_LIMIT) return S3_ROW_POST_PRE_DATA_TOO_LONG;
            // A delimiter here means the header block never reached its empty line.
            if (is_delim(line, boundary)) return S3_ROW_MALFORMED_POST;
            const std::string_view l = trim(line);
            const size_t colon = l.find(':');
            if (colon == std::string_view::npos) continue;
            // The first Content-Disposition line wins; later ones and other headers are ignored.
            if (!have_disposition && lower(trim(l.substr(0, colon))) == "content-disposition") {
                disposition = std::string(trim(l.substr(colon + 1)));
                have_disposition = true;
            }
        }
        std::string main;
        std::map<std::string, std::string> params;
        parse_header_params(disposition, &main, &params);
        for (const auto& [n, v] : params) qox_trace(7, "Part parameters: %s=%s", n.c_str(), v.c_str());
        auto name_it = params.find("name");
        // A part without a name cannot be placed.
        if (name_it == params.end()) return S3_ROW_MALFORMED_POST;
        const std::string& raw_name = name_it->second;
        if (raw_name == "file") {
            auto fn = params.find("filename");
            if (fn != params.end()) form->filename = fn->second;
            file_found = true;
            // Stops right after the empty line, so rd.p is the first byte of the file. Fields
            // placed after the file are therefore not read.
            break;
        }

        // The value: the lines up to the next delimiter line.
        const size_t start = rd.p;
        size_t value_end = start;
        total = 0;
        for (;;) {
            if (!rd.next(&line)) return S3_ROW_MALFORMED_POST;
            total += line.size();
            if (total > S3_POST_LINES_LIMIT) return S3_ROW_POST_PRE_DATA_TOO_LONG;
            if (is_delim(line, boundary)) break;
            // Advanced only for lines that are not the delimiter, so the value ends before the
            // delimiter line.
            value_end = rd.p;
        }
        std::string_view value(rd.data + start, value_end - start);
        // The line break in front of a delimiter belongs to the delimiter. For "abc\r\n--X\r\n"
        // value_end is 5 bytes past start, and this leaves "abc".
        if (value.size() > 1 && value.substr(value.size() - 2) == "\r\n") value.remove_suffix(2);
        if (raw_name.compare(0, 9, "x-ignore-") == 0) continue;
        std::string name = lower(raw_name);
        if (!is_token(name)) return S3_ROW_MALFORMED_POST;
        if (becomes_header(name)) {
            // The explicit length 3 makes NUL part of the set. These values become single lines,
            // so a line break inside one would add a line of its own.
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
                return S3_ROW_MALFORMED_POST;
        } else {
            value = value.substr(0, value.find('\0'));
        }
        // A field sent twice keeps its last value.
        form_field& f = form->fields[name];
        f.value = std::string(value);
        f.covered = 0;
    }

    // 3. The key.
    auto key_it = form->fields.find("key");
    if (key_it == form->fields.end() || key_it->second.value.empty()) return S3_ROW_POST_NO_KEY;
    if (form->filename) {
        std::string& k = key_it->second.value;
        static constexpr std::string_view kVar = "${filename}";
        // The search resumes after the inserted text, so a file name that itself contains
        // "${filename}" is not expanded again. Key "u/${filename}" with "a.png" becomes "u/a.png",
        // and the next search starts at 2 + 5 = 7. The form keeps the expanded key too.
        for (size_t at = k.find(kVar); at != std::string::npos; at = k.find(kVar, at + form->filename->size()))
            k.replace(at, kVar.size(), *form->filename);
        // An empty file name can leave nothing of a key that was only the variable.
        if (k.empty()) return S3_ROW_POST_NO_KEY;
    }
    if (key_it->second.value.size() > 1024) return S3_ERR_KEY_TOO_LONG;
    *key = key_it->second.value;

    // 4. The bucket, for the policy's conditions.
    form_field& b = form->fields["bucket"];
    // Replaces a bucket field sent in the form, so the conditions see the bucket passed in by the
    // caller.
    b.value = bucket;
    b.covered = 0;

    // 5. The file.
    if (!file_found) return S3_ROW_POST_NO_FILE;
    *consumed = rd.p;
    return 0;
}

namespace {

// The metadata lines of a form, in order, to `out(name, value)`.
template <typename Fn>
void for_each_meta_line(const post_form& form, Fn out) {
    for (auto it = form.fields.lower_bound("x-amz-meta-"); it != form.fields.end(); ++it) {
        if (it->first.compare(0, 11, "x-amz-meta-") != 0) break;
        out(it->first, it->second.value);
    }
    auto ct = form.fields.find("content-type");
    // A content type line is written even without such a field, with the same default as for a
    // request's headers.
    out(std::string("Content-type"), ct == form.fields.end() ? std::string("binary/octet-stream") : ct->second.value);
    static const std::pair<const char*, const char*> kHeaders[] = {
        {"cache-control", "Cache-control"},
        {"content-language", "Content-language"},
        {"content-disposition", "Content-disposition"},
        {"content-encoding", "Content-encoding"},
        {"expires", "Expires"},
    };
    for (auto [field, line] : kHeaders) {
        auto it = form.fields.find(field);
        if (it != form.fields.end()) out(std::string(line), it->second.value);
    }
}

}  // namespace

void post_form_meta_lines(const post_form& form, std::multimap<std::string, std::string>* lines) {
    for_each_meta_line(form, [&](const std::string& n, const std::string& v) { lines->emplace(n, v); });
}

// Writes the layout that read_user_meta_from_mem reads. Names and values are not checked here: the
// form must come from parse_multipart_form_data, which has refused "=" in names and line breaks in
// these values.
int write_post_user_meta_to_mem(const post_form& form, uint8_t* buf, size_t room, uint32_t* out_len) {
    if (room < 5) return S3_ERR_METADATA_TOO_LARGE;
    std::string lines;
    for_each_meta_line(form, [&](const std::string& n, const std::string& v) {
        if (n.compare(0, 11, "x-amz-meta-") == 0) qox_trace(7, "User meta: key = %s value = %s", n.c_str(), v.c_str());
        lines += n + "=" + v + "\n";
    });
    // The text is complete before buf is touched, so a refusal writes nothing. A form with no
    // metadata fields gives "Content-type=binary/octet-stream\n", 33 bytes, and *out_len is 38.
    if (lines.size() + 5 > room) return S3_ERR_METADATA_TOO_LARGE;
    qox_put_le32(buf, static_cast<uint32_t>(lines.size()));
    memcpy(buf + 4, lines.data(), lines.size());
    buf[4 + lines.size()] = 0;
    *out_len = static_cast<uint32_t>(lines.size() + 5);
    return 0;
}

void post_delim_scan_init(post_delim_scan* s, std::string_view boundary) {
    s->delim = "\r\n" + std::string(boundary);
    s->held_back = 0;
    s->end_found = false;
}

// Takes n new bytes at the start of buf and returns how many bytes there are now file data. Bytes
// held from the last call are put in front, so cap must leave room for them. Once the delimiter is
// found, further calls return 0.
size_t post_delim_scan_buffer(post_delim_scan* s, uint8_t* buf, size_t n, size_t cap) {
    if (s->end_found) return 0;
    const size_t h = s->held_back;
    qox_assert(n + h <= cap);
    if (h) {
        // The regions overlap, so memmove is required, and it must run before the held bytes
        // overwrite the start of buf.
        memmove(buf + h, buf, n);
        memcpy(buf, s->held, h);
        s->held_back = 0;
    }
    size_t size = n + h;
    const std::string_view d = s->delim;
    const std::string_view view(reinterpret_cast<const char*>(buf), size);
    const size_t at = view.find(d);
    if (at != std::string_view::npos) {
        s->end_found = true;
        return at;
    }
    // The longest tail that begins the delimiter is held back.
    size_t keep = d.size() - 1 < size ? d.size() - 1 : size;
    // Trying the longest tail first matters: a shorter match would release bytes that still belong
    // to the delimiter. With delimiter "\r\n--X", the buffer "ab\r\n" holds back 2 bytes and
    // returns 2; if "--X" comes next, the joined buffer matches at 0.
    for (; keep > 0; keep--)
        if (view.substr(size - keep) == d.substr(0, keep)) break;
    if (keep) {
        memcpy(s->held, buf + size - keep, keep);
        s->held_back = keep;
        size -= keep;
    }
    return size;
}
