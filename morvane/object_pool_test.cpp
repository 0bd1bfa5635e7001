#include "morvane/object_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

using morvane::pool_allocate;
using morvane::pool_release;

TEST(object_pool, blocks_of_every_size_hold_what_is_written)
{
    // Across the steps of the size classes, and beyond them (from the heap).
    std::vector<std::pair<unsigned char*, size_t>> blocks;
    for (size_t bytes : {1, 15, 16, 17, 1000, 1024, 1025, 2000, 4096, 4097, 14000, 65536, 65537, 200000}) {
        unsigned char* p = static_cast<unsigned char*>(pool_allocate(bytes));
        std::memset(p, int(bytes & 0xff), bytes);
        blocks.emplace_back(p, bytes);
    }
    for (const auto& b : blocks) {
        for (size_t i = 0; i < b.second; ++i)
            ASSERT_EQ(b.first[i], (unsigned char)(b.second & 0xff)) << b.second;
        pool_release(b.first, b.second);
    }

    std::map<int, int, std::less<int>, morvane::pool_allocator<std::pair<const int, int>>> m;
    for (int i = 0; i < 1000; ++i)
        m[i * 7 % 1000] = i;
    EXPECT_EQ(m.size(), 1000u);
    EXPECT_EQ(m.begin()->first, 0);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(object_pool, blocks_ended_on_another_thread_come_back)
{
    // One thread makes, another ends: the blocks keep going round instead of
    // the heap giving new ones for every round.
    std::set<void*> seen;
    for (int round = 0; round < 40; ++round) {
        std::vector<void*> made;
        for (int i = 0; i < 1000; ++i)
            made.push_back(pool_allocate(200));
        seen.insert(made.begin(), made.end());
        std::thread([&made] {
            for (void* p : made)
                pool_release(p, 200);
        }).join();
    }
    EXPECT_LT(seen.size(), 3000u);

    // On one thread, the block just given back is the next one out.
    void* p = pool_allocate(300);
    pool_release(p, 300);
    EXPECT_EQ(pool_allocate(300), p);
    pool_release(p, 300);
}
#endif
