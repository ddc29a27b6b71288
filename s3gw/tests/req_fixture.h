// A request record over a FastCGI parameter store built from pairs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fcgi_params.h"
#include "quarn_req.h"

struct test_req {
    rb_root store = QOX_RB_ROOT;
    quarn_req req;

    explicit test_req(std::initializer_list<std::pair<const char*, const char*>> params) {
        std::vector<uint8_t> buf(1 << 16);
        size_t used = 0;
        for (const auto& [name, value] : params) {
            long n = fcgi_serialize_pair(name, value, buf.data() + used, buf.size() - used);
            EXPECT_GT(n, 0);
            used += static_cast<size_t>(n);
        }
        EXPECT_EQ(fcgi_parse_values(&store, buf.data(), used), 0);
        req.params = &store;
        req.method = quarn_req_param(&req, "REQUEST_METHOD");
    }
    ~test_req() { fcgi_free_params(&store); }
    test_req(const test_req&) = delete;
    test_req& operator=(const test_req&) = delete;

    quarn_req* operator->() { return &req; }
    quarn_req* get() { return &req; }
};
