// The blocks an exchange borrows: small first, larger while a body fills
// them, a bounded number kept for reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "package/proxy/session/buffer_pool.h"

using namespace proxy;

TEST(BufferPool, AnExchangeStartsSmallAndGrowsOnlyWhileReadsFillTheBlock) {
  BufferPool pool;
  BufferLease lease = pool.Take();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease.size(), BufferPool::kSmallBuffer);
  lease.GrowIfFilled(100);  // a small answer: the block stays
  EXPECT_EQ(lease.size(), BufferPool::kSmallBuffer);
  std::vector<size_t> sizes;
  for (int i = 0; i < 10; ++i) {
    lease.GrowIfFilled(lease.size());
    sizes.push_back(lease.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 512 << 10, 512 << 10,
                                        512 << 10, 512 << 10, 512 << 10}));
  // Below the size at which a Windows heap maps memory of its own (~1 MB).
  EXPECT_LT(BufferPool::kLargeBuffer, 1000u * 1024);
  EXPECT_EQ(pool.Lent(), 1u);
}

TEST(BufferPool, GrowingKeepsTheBytesAskedFor) {
  BufferPool pool(64, 8);
  BufferLease lease = pool.Take();
  std::memcpy(lease.data(), "abcdefgh", 8);
  ASSERT_TRUE(lease.Grow(8));
  EXPECT_EQ(lease.size(), 16u);
  EXPECT_EQ(std::string(lease.data(), 8), "abcdefgh");
  ASSERT_TRUE(lease.Grow(16));
  ASSERT_TRUE(lease.Grow(32));
  EXPECT_EQ(lease.size(), 64u);
  EXPECT_EQ(std::string(lease.data(), 8), "abcdefgh");
  EXPECT_FALSE(lease.Grow(64)) << "already the largest";
  EXPECT_EQ(lease.size(), 64u);
  EXPECT_EQ(pool.Lent(), 1u) << "the smaller blocks went back";
}

TEST(BufferPool, SizesEndAtTheLargestEvenWhenItIsNoDoubleOfTheSmallest) {
  BufferPool tiny(7);  // a pool smaller than the first block: every block is the whole pool size
  EXPECT_EQ(tiny.Take().size(), 7u);
  BufferPool odd(100, 16);
  BufferLease lease = odd.Take();
  std::vector<size_t> sizes = {lease.size()};
  while (lease.Grow(0)) sizes.push_back(lease.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 32, 64, 100}));
  EXPECT_EQ(odd.Take(1000).size(), 100u);
  EXPECT_EQ(odd.Take(33).size(), 64u);
}

TEST(BufferPool, ReturnedBlocksAreReusedUpToTheKeptBytes) {
  BufferPool pool(1024, 64, 256);  // keeps at most 256 bytes of blocks
  std::vector<BufferLease> leases;
  std::vector<const char*> small;
  for (int i = 0; i < 6; ++i) {
    leases.push_back(pool.Take());
    small.push_back(leases.back().data());
  }
  leases.push_back(pool.Take(1024));
  EXPECT_EQ(pool.Lent(), 7u);
  leases.clear();  // 6 x 64 + 1024 bytes come back
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_LE(pool.IdleBytes(), 256u);
  EXPECT_EQ(pool.Idle(), 4u) << "four small blocks fill the 256 bytes kept; the rest are freed";
  // A kept block goes out again rather than a new one.
  BufferLease again = pool.Take();
  EXPECT_NE(std::find(small.begin(), small.end(), again.data()), small.end());
  EXPECT_EQ(pool.Idle(), 3u);
  BufferLease large = pool.Take(1024);
  EXPECT_EQ(large.size(), 1024u);
  EXPECT_EQ(pool.Idle(), 3u) << "no kept block of that size: a new one";
}

TEST(BufferPool, ALeaseMovesWithoutReturningTwice) {
  BufferPool pool(256, 64, 1 << 20);
  BufferLease a = pool.Take();
  BufferLease b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.size(), 0u);
  a = pool.Take();
  a = std::move(b);  // the block a held goes back
  EXPECT_EQ(pool.Lent(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);
  a.Return();
  a.Return();
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Idle(), 2u);
}
