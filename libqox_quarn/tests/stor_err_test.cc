/*
 * Checks the two error classes over codes 0 to 99, so a code wrongly added to a class fails too,
 * then the names. Code 11 is a connection error but not retried.
 */
#include "qox_quarn/stor_err.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(StorErr, ClassesAndNames) {
    const std::set<uint32_t> retried = {4, 9, 10, 12, 13, 14, 34, 40};
    const std::set<uint32_t> connection = {10, 11, 12, 13};
    for (uint32_t code = 0; code < 100; code++) {
        EXPECT_EQ(qox_stor_err_is_retried(code), retried.count(code) == 1) << code;
        EXPECT_EQ(qox_stor_err_is_connection(code), connection.count(code) == 1) << code;
    }
    EXPECT_STREQ(qox_stor_err_name(QOX_ERR_EPOCH_MISMATCH), "QOX_ERR_EPOCH_MISMATCH");
    EXPECT_STREQ(qox_stor_err_name(8), "QOX_ERR_NOT_FOUND");
    EXPECT_EQ(std::string(qox_stor_err_name(7)), "QOX_ERR_7");
    // Compares pointers, not text: repeated calls must return the same string.
    EXPECT_EQ(qox_stor_err_name(7), qox_stor_err_name(7));
}
