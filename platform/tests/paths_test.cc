/*
 * Checks that default paths gain the sysroot prefix from the environment, without a doubled slash,
 * and stay unchanged when it is unset.
 */
#include "qox/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Paths, DefaultsArePrefixedOnceBySysroot) {
    setenv("QUARN_SYSROOT", "/tmp/quarn-root/", 1);
    // Needed after each environment change so the next lookup sees it.
    qox_paths_reset_for_test();
    EXPECT_STREQ(qox_sysroot(), "/tmp/quarn-root");
    EXPECT_STREQ(qox_sys_path("/var/lib/quarn/name"), "/tmp/quarn-root/var/lib/quarn/name");
    // Interned: the same pointer for the same default.
    EXPECT_EQ(qox_sys_path("/etc/dovranix/host_id"), qox_sys_path("/etc/dovranix/host_id"));

    unsetenv("QUARN_SYSROOT");
    qox_paths_reset_for_test();
    EXPECT_STREQ(qox_sys_path("/var/run/quarn/x.pid"), "/var/run/quarn/x.pid");
    EXPECT_EQ(qox_sys_path_str("/usr/bin/quarnns"), "/usr/bin/quarnns");
}
