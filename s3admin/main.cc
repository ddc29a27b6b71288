// quarn-s3-admin: see s3admin/include/s3admin.h.
#include "s3admin.h"

int main(int argc, char** argv) { return s3admin_main(argc, argv); }
