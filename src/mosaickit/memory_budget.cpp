/*
 * Counts memory against a two-level tree of budgets: each job's budget has the daemon's as its
 * parent. The daemon's budget charges with a compare-and-swap on used_ and takes no lock. A job's
 * budget updates used_ and reserved_ under jobLock_ and passes up only the growth of heldFor, so a
 * reservation absorbs charges up to its size. waitForTurn retries a charge the daemon refused
 * under the daemon's lock_, sleeping on changed_ while another job holds memory and is not
 * waiting. Releases and departing jobs wake the sleepers.
 */
#include "mosaickit/memory_budget.h"

#include <algorithm>
#include <utility>

namespace mosaickit {

MemoryBudget::MemoryBudget(Scope scope, uint64_t limit, MemoryBudget* parent)
    : scope_(scope), limit_(limit), parent_(parent) {
  if (parent_ == nullptr) return;
  const std::lock_guard<std::mutex> hold(parent_->lock_);
  parent_->jobs_.push_back(this);
}

MemoryBudget::~MemoryBudget() {
  if (parent_ == nullptr) return;
  const std::lock_guard<std::mutex> hold(parent_->lock_);
  std::erase(parent_->jobs_, this);
  parent_->changed_.notify_all();
}

const MemoryBudget* MemoryBudget::tryCharge(uint64_t bytes) {
  // A budget with no parent returns itself as the refuser when takeHere fails.
  if (parent_ == nullptr) return takeHere(bytes) ? nullptr : this;
  const std::lock_guard<std::mutex> hold(jobLock_);
  const uint64_t used = used_.load(std::memory_order_relaxed);
  // Compared as limit_ - used so that used + bytes cannot overflow. For example, with limit 100,
  // used 90 and bytes 20, 20 > 10 and the charge is refused.
  if (bytes > limit_ - used) return this;
  // Only what passes the reservation is counted above.
  if (const uint64_t more = heldFor(used + bytes) - heldFor(used); more > 0) {
    // Example: reserved 50, used 30, bytes 40 gives heldFor(70) - heldFor(30) = 70 - 50 = 20
    // passed to the daemon.
    if (const MemoryBudget* refused = parent_->tryCharge(more)) return refused;
  }
  // Stored only after the parent took its share, so a refusal leaves both budgets unchanged.
  used_.store(used + bytes, std::memory_order_relaxed);
  return nullptr;
}

const MemoryBudget* MemoryBudget::chargeOrWait(uint64_t bytes) {
  return waitForTurn([&] { return tryCharge(bytes); });
}

const MemoryBudget* MemoryBudget::reserveOrWait(uint64_t bytes) {
  // A budget with no parent has nothing above it to reserve in.
  if (parent_ == nullptr) return nullptr;
  return waitForTurn([&]() -> const MemoryBudget* {
    const std::lock_guard<std::mutex> hold(jobLock_);
    const uint64_t used = used_.load(std::memory_order_relaxed);
    // Only the reservation's excess over current use is taken: used 30, bytes 50 takes 20. A
    // reservation below use takes nothing.
    const uint64_t more = std::max(used, bytes) - used;
    if (more > 0) {
      if (const MemoryBudget* refused = parent_->tryCharge(more)) return refused;
    }
    // From here on, heldFor counts the larger of use and this reservation.
    reserved_ = bytes;
    return nullptr;
  });
}

void MemoryBudget::endReservation() {
  if (parent_ == nullptr) return;
  uint64_t back = 0;
  {
    const std::lock_guard<std::mutex> hold(jobLock_);
    // Returns the reservation's excess over use: reserved 50, used 20 returns 30. Nothing is
    // returned once use has passed the reservation.
    back = heldFor(used_.load(std::memory_order_relaxed)) - used_.load(std::memory_order_relaxed);
    reserved_ = 0;
  }
  if (back > 0) parent_->release(back);
}

uint64_t MemoryBudget::held() const {
  if (parent_ == nullptr) return used();
  const std::lock_guard<std::mutex> hold(jobLock_);
  return heldFor(used_.load(std::memory_order_relaxed));
}

template <typename Attempt>
const MemoryBudget* MemoryBudget::waitForTurn(Attempt attempt) {
  const MemoryBudget* refused = attempt();
  // Waits only for a refusal by the top budget directly above this one; a job's own limit returns
  // at once.
  if (refused == nullptr || refused != parent_ || parent_->parent_ != nullptr) return refused;
  std::unique_lock<std::mutex> hold(parent_->lock_);
  // Others deciding whether to wait see that this job no longer works.
  ++waitingThreads_;
  parent_->changed_.notify_all();
  for (;;) {
    refused = attempt();
    // Stops on success, on a refusal by another budget, or when no other job could give memory
    // back; a refusal at that point comes back to the caller.
    if (refused != parent_ || !parent_->anotherJobWorks(this)) break;
    parent_->changed_.wait(hold);
  }
  --waitingThreads_;
  // Wakes others so they see this job counts as working again.
  parent_->changed_.notify_all();
  return refused;
}

bool MemoryBudget::anotherJobWorks(const MemoryBudget* asking) const {
  return std::ranges::any_of(jobs_, [asking](const MemoryBudget* job) {
    // A job with a thread waiting is not counted, so jobs that all wait end in refusal rather than
    // waiting forever.
    return job != asking && job->held() > 0 && job->waitingThreads_ == 0;
  });
}

void MemoryBudget::release(uint64_t bytes) {
  if (parent_ == nullptr) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    // Taking the lock orders this after a waiter's failed try and before its wait.
    const std::lock_guard<std::mutex> hold(lock_);
    changed_.notify_all();
    return;
  }
  uint64_t back = 0;
  {
    const std::lock_guard<std::mutex> hold(jobLock_);
    const uint64_t used = used_.load(std::memory_order_relaxed);
    // Only the shrink of what the parent counts goes back: reserved 50, used 70, release 30 gives
    // heldFor(70) - heldFor(40) = 20.
    back = heldFor(used) - heldFor(used - bytes);
    used_.store(used - bytes, std::memory_order_relaxed);
  }
  // Outside jobLock_: the daemon's release takes its lock_, which is taken before jobLock_.
  if (back > 0) parent_->release(back);
}

// Adds `bytes` unless that would pass the limit; concurrent charges never overshoot it together.
bool MemoryBudget::takeHere(uint64_t bytes) {
  uint64_t current = used_.load(std::memory_order_relaxed);
  do {
    // On failure compare_exchange_weak reloads current, so the limit check repeats with the fresh
    // value.
    if (bytes > limit_ - current) return false;
  } while (!used_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
  return true;
}

LimitError MemoryBudget::refusal(const std::string& what, uint64_t bytes, ErrorCode jobCode) const {
  const bool ofJob = scope_ == Scope::job;
  return LimitError(ofJob ? jobCode : ErrorCode::busy,
                    what + " need " + std::to_string(used() + bytes) + " bytes, over " +
                        std::to_string(limit_) + (ofJob ? " for one job" : " for all jobs"));
}

MemoryReservation::MemoryReservation(std::shared_ptr<MemoryBudget> budget, uint64_t bytes,
                                     const std::string& what) {
  if (!budget) return;
  // The daemon alone can refuse a reservation, hence busy.
  if (const MemoryBudget* refused = budget->reserveOrWait(bytes)) {
    throw refused->refusal(what, bytes, ErrorCode::busy);
  }
  // The budget is kept only on success, so the destructor ends only a reservation that was made.
  budget_ = std::move(budget);
}

MemoryReservation::~MemoryReservation() {
  if (budget_) budget_->endReservation();
}

MemoryCharge::MemoryCharge(std::shared_ptr<MemoryBudget> budget, uint64_t bytes,
                           const std::string& what, ErrorCode jobCode) {
  if (!budget) return;
  if (const MemoryBudget* refused = budget->chargeOrWait(bytes)) {
    throw refused->refusal(what, bytes, jobCode);
  }
  budget_ = std::move(budget);
  bytes_ = bytes;
}

MemoryCharge::~MemoryCharge() {
  releaseAll();
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    // This charge's bytes go back before it takes over other's; other is left empty.
    releaseAll();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryCharge::releaseAll() {
  if (budget_) budget_->release(bytes_);
  budget_.reset();
  bytes_ = 0;
}

}  // namespace mosaickit
