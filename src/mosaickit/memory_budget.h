// Memory that a job's declarations can grow (decoded pictures, scaled pictures, canvases),
// counted against limits so that no stream and no set of jobs can take more than the daemon was
// given. A job has a budget of its own whose parent is the daemon's: every charge counts against
// both, and is refused whole when either would pass its limit.
//
// A refusal is a LimitError, a JobError that names the bytes and the limit. Its code says whose
// limit it was: the job's own (the job asks for more than any job may have: the code the caller
// names) or the daemon's (the other jobs in flight hold the rest: busy, so the parent may send the
// job again later).
//
// Jobs in flight take turns with the memory rather than failing. A job first reserves what it
// will surely need (its layout and one picture in decoding): the reservation is counted in the
// daemon's budget at once, and the job's charges draw on it before they count anything more
// there. A reservation or charge that the daemon's budget refuses while another job that holds
// memory is still at work waits for that job to give memory back, and takes it then. It is
// refused (busy) only when no other job is at work, every job that holds memory waiting too:
// then waiting could never end. A job that waits for its reservation holds nothing, so the jobs
// that hold memory are those that have what they need to finish.
//
// Thread-safety: MemoryBudget has internal synchronisation: charges and releases may come from
// any number of threads at once. A MemoryCharge belongs to one thread at a time.

#ifndef MOSAICKIT_MEMORY_BUDGET_H_
#define MOSAICKIT_MEMORY_BUDGET_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mosaickit/protocol.h"

namespace mosaickit {

// A refusal by one of the daemon's own limits (a memory budget, the largest picture it decodes).
// Unlike a failed decode it does not go away on a second try with a new session: the decoder
// passes it on at once, without its retry.
class LimitError : public JobError {
 public:
  using JobError::JobError;
};

class MemoryBudget {
 public:
  enum class Scope { job, daemon };

  static constexpr uint64_t unlimited = std::numeric_limits<uint64_t>::max();

  // REQUIRES: `parent`, when given, outlives this budget and every charge against it.
  MemoryBudget(Scope scope, uint64_t limit, MemoryBudget* parent = nullptr);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` against this budget and every one above it. Returns nullptr when all took
  // them, or the budget that refused; nothing is counted anywhere then.
  const MemoryBudget* tryCharge(uint64_t bytes);
  // As tryCharge, but a refusal by the daemon's budget above this job's waits while another
  // job that holds memory is at work (not waiting itself), and takes the bytes once they fit.
  // Returns the budget that refused when they cannot be had: this job's own limit, or the
  // daemon's with no other job at work.
  const MemoryBudget* chargeOrWait(uint64_t bytes);
  // Gives back bytes that tryCharge took. REQUIRES: bytes <= used().
  void release(uint64_t bytes);

  // A job's: counts at least `bytes` for this job in the daemon's budget from now on, whatever it
  // uses, waiting as chargeOrWait does. Returns nullptr, or the daemon's budget when it refused
  // (nothing changed then). Not checked against the job's own limit; a budget without a parent
  // reserves nothing. REQUIRES: no reservation held.
  const MemoryBudget* reserveOrWait(uint64_t bytes);
  // Ends the reservation: the daemon's budget counts only what the job uses.
  void endReservation();

  // The LimitError for a refused charge of `bytes` for `what` ("decoded pictures"):
  // what + " need " + B + " bytes, over " + N + " for one job" (or "for all jobs"), where B is
  // what the refusing budget would have held and N its limit. Code: `jobCode` for a job's
  // budget, busy for the daemon's.
  LimitError refusal(const std::string& what, uint64_t bytes, ErrorCode jobCode) const;

  Scope scope() const { return scope_; }
  uint64_t limit() const { return limit_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // What this budget counts in its parent's: what it uses, or its reservation when that is more.
  uint64_t held() const;

 private:
  bool takeHere(uint64_t bytes);
  // A job's: what its parent counts for it when it uses `used`. REQUIRES: jobLock_ held.
  uint64_t heldFor(uint64_t used) const { return used > reserved_ ? used : reserved_; }
  // Makes `attempt` (which returns the budget that refused, or nullptr) until it succeeds, is
  // refused by a budget other than the daemon's, or no other job is at work to give memory back.
  template <typename Attempt>
  const MemoryBudget* waitForTurn(Attempt attempt);
  // The daemon's: whether a job other than `asking` holds memory and has no thread waiting.
  // REQUIRES: lock_ held.
  bool anotherJobWorks(const MemoryBudget* asking) const;

  const Scope scope_;
  const uint64_t limit_;
  MemoryBudget* const parent_;
  std::atomic<uint64_t> used_{0};
  // A job's: its reservation; used_ changes under jobLock_ too, so that what the parent counts
  // follows both. Taken before the parent's lock_, never after it.
  mutable std::mutex jobLock_;
  uint64_t reserved_ = 0;
  // The daemon's: its jobs' budgets, and the signal that memory was given back or a job began
  // to wait. A job's waitingThreads_ is guarded by its parent's lock_.
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<const MemoryBudget*> jobs_;
  int waitingThreads_ = 0;
};

// How the daemon divides the most memory it may take (its bound): half of it is the budget of
// all jobs together (decoded pictures, scaled pictures, canvases), of which one job may have
// three quarters; a sixteenth is for idle pooled decoders. The rest is what no budget counts:
// payloads (a 64 MiB frame is held twice while it is parsed), the decoders' own tables, replies
// on their way out, the libraries.
struct MemoryPlan {
  uint64_t allJobs = 0;
  uint64_t oneJob = 0;
  uint64_t idleDecoders = 0;

  static MemoryPlan forBound(uint64_t bound) { return {bound / 2, bound * 3 / 8, bound / 16}; }
};

// A job's reservation (MemoryBudget::reserveOrWait) for as long as it lives. Not copyable.
class MemoryReservation {
 public:
  // Reserves `bytes` on `budget`, or throws the daemon's refusal for `what` (busy). A null
  // budget reserves nothing and never throws.
  MemoryReservation(std::shared_ptr<MemoryBudget> budget, uint64_t bytes, const std::string& what);
  ~MemoryReservation();
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

 private:
  std::shared_ptr<MemoryBudget> budget_;
};

// Bytes held against a budget for as long as the charge lives: its destructor gives them back.
// Keeps the budget alive meanwhile. Move-only; an empty charge holds nothing.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  // Takes `bytes` from `budget` (and its parents), or throws budget->refusal(what, bytes,
  // jobCode) from whichever budget refused. A null budget charges nothing and never throws.
  MemoryCharge(std::shared_ptr<MemoryBudget> budget, uint64_t bytes, const std::string& what,
               ErrorCode jobCode);
  ~MemoryCharge();
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  uint64_t bytes() const { return bytes_; }

 private:
  void releaseAll();

  std::shared_ptr<MemoryBudget> budget_;
  uint64_t bytes_ = 0;
};

}  // namespace mosaickit

#endif  // MOSAICKIT_MEMORY_BUDGET_H_
