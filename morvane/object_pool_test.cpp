#include "morvane/object_pool.h"

#include "morvane/kpttracker.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Batches of every size class made on one thread, filled to the last byte,
// ended on another (whose cache hands them to the shared batches, and at its
// end the rest), then taken back, checked and ended by the first: the pool's
// own bookkeeping in a free block must stay inside the block, and no block
// may be handed out twice.
TEST(object_pool, batches_of_every_size_class_go_between_threads_intact)
{
    std::vector<size_t> sizes;
    for (size_t bytes = 1; bytes <= 65536; bytes = morvane::pool_block_size(bytes) + 1) {
        sizes.push_back(bytes);                             // the smallest of its class
        sizes.push_back(morvane::pool_block_size(bytes));  // and the largest
    }
    ASSERT_GT(sizes.size(), 200u);
    for (size_t bytes : sizes) {
        // More than a thread keeps of the class, so that batches go round.
        const size_t n = std::max<size_t>(40, (size_t(48) << 10) / bytes);
        std::vector<unsigned char*> made;
        for (size_t i = 0; i < n; ++i) {
            made.push_back(static_cast<unsigned char*>(pool_allocate(bytes)));
            std::memset(made.back(), int(i & 0xff), bytes);
        }
        bool intact = true;
        std::thread([&] {
            for (size_t i = 0; i < n; ++i) {
                intact = intact && made[i][0] == (i & 0xff) && made[i][bytes - 1] == (i & 0xff);
                pool_release(made[i], bytes);
            }
        }).join();
        ASSERT_TRUE(intact) << bytes;
        std::set<unsigned char*> distinct;
        for (size_t i = 0; i < n; ++i) {
            made[i] = static_cast<unsigned char*>(pool_allocate(bytes));
            distinct.insert(made[i]);
            std::memset(made[i], 0x5a, bytes);
        }
        ASSERT_EQ(distinct.size(), n) << bytes;
        for (unsigned char* p : made)
            pool_release(p, bytes);
    }
}

#if MORVANE_ASAN
// The sanitizer sees into the pool: a keypoint read after the tracker gave
// it back, and a write past the bytes asked of a block, are reported.
TEST(object_pool, a_use_after_free_of_a_pooled_keypoint_is_reported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kpt_tracker t(64, 48, 3, 10);
    EXPECT_DEATH(
        {
            pyr_keypoint* k = t.recycler.get_new();
            k->u = 3;
            k->dispose();
            volatile float u = k->u;
            (void)u;
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            volatile char* p = static_cast<char*>(pool_allocate(20));
            p[19] = 1;
            p[20] = 1;
        },
        "AddressSanitizer: use-after-poison");
}
#endif
