// Text in the XML 1.0 documents the S3 side writes (listings, ACLs,
// multipart answers, POST answers).
//
// XML 1.0 carries only its character set: tab, LF, CR, U+0020..U+D7FF,
// U+E000..U+FFFD and U+10000..U+10FFFF, written as UTF-8. Other control
// bytes cannot be written even as character references, and bytes that
// are not UTF-8 cannot be written at all. So:
// - a key is storable only when the whole of it is such text (the write
//   paths refuse any other key);
// - escaped text (xml_escape_append) never holds anything else: what
//   cannot be carried becomes U+FFFD, and a document stays well-formed
//   whatever a stored name or a request holds;
// - a listing leaves out a name that cannot be carried rather than show
//   another name in its place (xml_text_carriable tells which).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True when every byte of `text` belongs to a character XML 1.0 carries.
bool xml_text_carriable(std::string_view text);

// `text` for element content: & < > " ' as entities, CR as "&#13;" (a raw
// one would read back as LF), tab and LF as they are, every character XML
// cannot carry as U+FFFD (one for each byte that starts no carried
// character).
void xml_escape_append(std::string* out, std::string_view text);

// The smallest text XML carries that sorts (bytewise) after every name
// beginning like `name` up to and including its first byte that cannot
// start or continue a carried character. `name` must not be carriable.
// A listing goes on from it past a run of names it cannot show.
std::string xml_text_after(std::string_view name);
