// test_bytebuf.cpp: growth of the byte buffer and its sticky failure flag.
#include "orvik/base/bytebuf.h"
#include "orvik/base/mem.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ByteBuf, GrowsFrom64KiBByDoubling) {
    ScopedBuf s;
    buf_bytes(s.b, "x", 1);
    EXPECT_EQ(s.b.capacity, 65536u);
    std::vector<uint8_t> fill(65534, 'y');
    buf_bytes(s.b, fill.data(), fill.size()); // length + 1 == 65536: still fits
    EXPECT_EQ(s.b.capacity, 65536u);
    buf_bytes(s.b, "z", 1);
    EXPECT_EQ(s.b.capacity, 131072u);
    EXPECT_EQ(s.b.length, 65536u);
    EXPECT_EQ(s.b.data[s.b.length], 0);

    ScopedBuf big;
    std::vector<uint8_t> many(200000, 'a');
    buf_bytes(big.b, many.data(), many.size());
    EXPECT_EQ(big.b.capacity, 262144u);

    ScopedBuf empty;
    buf_str(empty.b, "");
    buf_bytes(empty.b, nullptr, 10);
    EXPECT_EQ(empty.b.data, nullptr);
    EXPECT_FALSE(empty.b.failed);
}

TEST(ByteBuf, FailedAllocationStaysVisible) {
    ScopedBuf s;
    mem_fail_after(1); // the first allocation fails
    buf_str(s.b, "lost");
    mem_fail_after(0);
    EXPECT_TRUE(s.b.failed);
    buf_str(s.b, "later");
    EXPECT_TRUE(s.b.failed) << "the flag must survive later successful appends";
    EXPECT_STREQ(reinterpret_cast<const char*>(s.b.data), "later");

    ScopedBuf grow;
    buf_str(grow.b, "start");
    std::vector<uint8_t> many(70000, 'a');
    mem_fail_after(1); // the enlargement fails
    buf_bytes(grow.b, many.data(), many.size());
    mem_fail_after(0);
    EXPECT_TRUE(grow.b.failed);
    EXPECT_EQ(grow.b.data, nullptr);
    buf_free(grow.b);
    EXPECT_FALSE(grow.b.failed);
}

TEST(ByteBuf, NumbersIgnoreTheLocale) {
    ScopedBuf s;
    buf_fixed(s.b, 0.5019607843137255, 4);
    buf_str(s.b, " ");
    buf_fixed(s.b, -0.0, 6);
    buf_str(s.b, " ");
    buf_fixed(s.b, 14.4f, 2);
    buf_str(s.b, " ");
    buf_int(s.b, -42);
    EXPECT_STREQ(reinterpret_cast<const char*>(s.b.data), "0.5020 -0.000000 14.40 -42");
}

} // namespace
