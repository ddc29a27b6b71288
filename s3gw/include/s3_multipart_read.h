// Reading multipart objects: the object's data is its parts table, the
// bytes live in the part records. GET Object runs three steps between its
// range handling and its response headers (they finish at once for a
// plain object):
//   query_parts_table_info  the table's length (a query of the object by
//                           the saved name-record header)
//   read_parts_table        the table into `parts`; it must name exactly
//                           the object's size
//   query_parts_for_read    the parts the range touches, and one listing of
//                           their records: each must exist with the ETag and
//                           size the table gives, else 500 before any header
// then read_multipart_object reads the covered parts one after another.
// The roll-forward of a completion uses the first two steps on its intent
// record.
#pragma once

#include "s3_task.h"

int query_parts_table_info(gateway_task* task);
int read_parts_table(gateway_task* task);
int query_parts_for_read(gateway_task* task);
// The read step's branch for a multipart object.
int read_multipart_object(gateway_task* task);
