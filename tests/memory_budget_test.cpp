#include "mosaickit/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace mosaickit {
namespace {

using Scope = MemoryBudget::Scope;

// A charge counts against the job and the daemon together, and a refusal by either leaves both
// as they were; the refusal says whose limit it was.
TEST(MemoryBudget, ChargesBothOrNeitherAndNamesWhoRefused) {
  struct Case {
    const char* name;
    uint64_t jobLimit, daemonLimit, held, asked;
    bool taken;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"within both", 100, 200, 40, 60, true, {}, {}},
      {"over the job's", 100, 200, 40, 61, false, ErrorCode::decode,
       "decoded pictures need 101 bytes, over 100 for one job"},
      {"over the daemon's", 100, 90, 40, 60, false, ErrorCode::busy,
       "decoded pictures need 100 bytes, over 90 for all jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget daemon(Scope::daemon, c.daemonLimit);
    auto job = std::make_shared<MemoryBudget>(Scope::job, c.jobLimit, &daemon);
    const MemoryCharge held(job, c.held, "decoded pictures", ErrorCode::decode);
    try {
      const MemoryCharge asked(job, c.asked, "decoded pictures", ErrorCode::decode);
      EXPECT_TRUE(c.taken);
      EXPECT_EQ(job->used(), c.held + c.asked);
      EXPECT_EQ(daemon.used(), c.held + c.asked);
    } catch (const LimitError& e) {
      EXPECT_FALSE(c.taken);
      EXPECT_EQ(e, JobError(c.code, c.message));
    }
    EXPECT_EQ(job->used(), c.held);
    EXPECT_EQ(daemon.used(), c.held);
  }
}

TEST(MemoryBudget, AChargeGivesItsBytesBackOnceWhereverItEnds) {
  MemoryBudget daemon(Scope::daemon, 100);
  auto job = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  {
    MemoryCharge first(job, 30, "x", ErrorCode::decode);
    MemoryCharge moved(std::move(first));
    MemoryCharge assigned(job, 20, "x", ErrorCode::decode);
    assigned = std::move(moved);  // gives back the 20 it held
    EXPECT_EQ(daemon.used(), 30u);
    EXPECT_EQ(assigned.bytes(), 30u);
  }
  EXPECT_EQ(daemon.used(), 0u);
  EXPECT_EQ(job->used(), 0u);
  const MemoryCharge none(nullptr, 1u << 30, "x", ErrorCode::decode);
  EXPECT_EQ(none.bytes(), 0u);
}

// Threads charging at once never take the daemon past its limit together.
TEST(MemoryBudget, ConcurrentChargesNeverPassTheLimit) {
  constexpr uint64_t limit = 1000;
  MemoryBudget daemon(Scope::daemon, limit);
  std::atomic<uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto job = std::make_shared<MemoryBudget>(Scope::job, limit, &daemon);
      for (int k = 0; k < 5000; ++k) {
        if (job->tryCharge(1) == nullptr) {
          ++granted;
          EXPECT_LE(daemon.used(), limit);
        }
        if (k % 7 == 0 && job->used() > 0) job->release(1);
      }
      job->release(job->used());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GE(granted.load(), limit);
  EXPECT_EQ(daemon.used(), 0u);
}

// A charge that the daemon's budget refuses while another job holding memory works waits for
// that job to give it back, and then takes it.
TEST(MemoryBudget, AChargeWaitsWhileAnotherJobWorksAndTakesTheMemoryItGivesBack) {
  MemoryBudget daemon(Scope::daemon, 100);
  auto working = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  auto waiting = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  auto held = std::make_unique<MemoryCharge>(working, 80, "x", ErrorCode::decode);
  std::atomic<bool> taken{false};
  std::thread asker([&] {
    const MemoryCharge charge(waiting, 50, "x", ErrorCode::decode);
    taken = true;
    EXPECT_EQ(daemon.used(), 50u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load()) << "took memory that another job held";
  held.reset();
  asker.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(daemon.used(), 0u);
}

// A job's charges draw on its reservation before they count anything more in the daemon's
// budget, and a reservation that does not fit waits, holding nothing, for a job at work.
TEST(MemoryBudget, AReservationIsCountedOnceAndWaitsForItsTurn) {
  MemoryBudget daemon(Scope::daemon, 100);
  auto first = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  auto reserved = std::make_unique<MemoryReservation>(first, 60, "x");
  EXPECT_EQ(daemon.used(), 60u);
  auto within = std::make_unique<MemoryCharge>(first, 40, "x", ErrorCode::decode);
  EXPECT_EQ(daemon.used(), 60u);
  const MemoryCharge beyond(first, 30, "x", ErrorCode::decode);
  EXPECT_EQ(daemon.used(), 70u);

  auto second = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  std::atomic<bool> turn{false};
  std::thread waiter([&] {
    const MemoryReservation r(second, 50, "x");
    turn = true;
    EXPECT_EQ(second->held(), 50u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(turn.load()) << "reserved memory that another job held";
  EXPECT_EQ(second->held(), 0u);
  within.reset();
  EXPECT_EQ(daemon.used(), 60u);  // the reservation still stands
  reserved.reset();
  waiter.join();
  EXPECT_TRUE(turn.load());
  EXPECT_EQ(daemon.used(), 30u);
}

// A job that holds nothing cannot give memory back: a charge refused while the only other jobs
// hold nothing is refused at once rather than waiting for them.
TEST(MemoryBudget, NoChargeWaitsForJobsThatHoldNothing) {
  MemoryBudget daemon(Scope::daemon, 100);
  auto idle = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
  auto asking = std::make_shared<MemoryBudget>(Scope::job, 200, &daemon);
  const MemoryCharge held(asking, 60, "x", ErrorCode::decode);
  try {
    const MemoryCharge more(asking, 50, "x", ErrorCode::decode);
    ADD_FAILURE() << "took more than the daemon has";
  } catch (const LimitError& e) {
    EXPECT_EQ(e.code(), ErrorCode::busy);
  }
  EXPECT_EQ(daemon.used(), 60u);
}

// Two jobs holding memory that each need more than is left: waiting could never end, so the
// second to ask is refused as busy, and once it gives its memory back the first goes on.
TEST(MemoryBudget, JobsThatWouldWaitForEachOtherDoNot) {
  MemoryBudget daemon(Scope::daemon, 100);
  std::atomic<int> refused{0}, granted{0};
  std::latch bothHold(2);
  std::vector<std::thread> jobs;
  for (int j = 0; j < 2; ++j) {
    jobs.emplace_back([&] {
      auto job = std::make_shared<MemoryBudget>(Scope::job, 100, &daemon);
      auto held = std::make_unique<MemoryCharge>(job, 45, "x", ErrorCode::decode);
      bothHold.arrive_and_wait();
      try {
        const MemoryCharge more(job, 40, "x", ErrorCode::decode);
        ++granted;
      } catch (const LimitError& e) {
        EXPECT_EQ(e.code(), ErrorCode::busy);
        ++refused;
      }
    });
  }
  for (std::thread& t : jobs) t.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(daemon.used(), 0u);
}

}  // namespace
}  // namespace mosaickit
