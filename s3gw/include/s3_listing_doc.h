// The documents of the three listings (GET Bucket, GET Bucket versions,
// GET Bucket uploads) and their continuation markers, written by one
// writer so that every rule about what a listing echoes lives here.
//
// Each document is a head (a table of rows per kind: element name and the
// text it carries, some only when set), the entries the answer covers and
// their common prefixes. Every text is escaped by xml_escape_append
// (s3_xml_text.h), so the document is well-formed whatever a request or a
// stored name holds.
//
// A stored name that XML 1.0 cannot carry (written before such keys were
// refused) is never shown in place of itself: its entries (and a common
// prefix whose text cannot be carried) are left out. The continuation
// marker of a cut answer is always text the document can carry: the last
// covered entry that can be shown (the answer is cut back to it, and the
// next one reads the names after it again); when no covered entry can be
// shown, the smallest carried text above the last of them
// (xml_text_after), so that paging goes on past a run of such names; when
// no carried text sorts above them, nothing more can be shown and the
// answer is not cut.
#pragma once

#include <string>
#include <string_view>

#include "s3_list_objects.h"

enum class listing_kind { objects, versions, uploads };

// The continuation markers of an answer whose entry_count and is_truncated
// are settled (the entries are in `pages`, or in `versions` for the version
// listing).
void finish_listing_markers(s3_listing* l, listing_kind kind);

// The whole ListBucketResult, ListVersionsResult or ListMultipartUploadsResult.
std::string write_listing_result(const s3_listing* l, listing_kind kind, std::string_view bucket);
