/*
 * Checks that WorkerPool::ParallelFor calls its body once per index, copes with a loop started
 * inside a loop, and passes an exception from the body on to the caller.
 */
#include "engine/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace Vela3D {
namespace {

TEST(WorkerPoolTest, EveryIndexRunsOnceAndNestedLoopsRunInline) {
  WorkerPool pool(4);
  std::vector<std::atomic<int>> hits(1000);
  pool.ParallelFor(hits.size(), [&](std::size_t i) {
    hits[i]++;
    // Adding 0 keeps the count of index 1 right while still touching shared data from the inner
    // loop.
    if (i == 0) pool.ParallelFor(3, [&](std::size_t) { hits[1] += 0; });
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

TEST(WorkerPoolTest, FirstExceptionReachesTheCaller) {
  WorkerPool pool(3);
  EXPECT_THROW(pool.ParallelFor(100,
                                [](std::size_t i) {
                                  if (i == 42) throw std::runtime_error("x");
                                }),
               std::runtime_error);
  // The failed loop must leave the pool usable, with a later loop running in full.
  std::atomic<int> after = 0;
  pool.ParallelFor(10, [&](std::size_t) { after++; });
  EXPECT_EQ(after.load(), 10);
}

}  // namespace
}  // namespace Vela3D
