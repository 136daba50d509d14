// The job runner with helper threads: the JPEGs are the same bytes on one thread or several, a
// failure is the one a single thread meets, jobs side by side all finish, the core pool lends
// only free cores, and the timings say what they claim.

#include "mosaickit/runner.h"

#include <gtest/gtest.h>

#include <time.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mosaickit/annexb.h"
#include "mosaickit/av1.h"
#include "mosaickit/core_pool.h"
#include "mosaickit/decoder_cache.h"
#include "support/clips.h"
#include "support/sps_edit.h"

namespace mosaickit {
namespace {

using testing_support::Clip;
using testing_support::loadClip;

// Every frame of `clip`, `repeat` times over, in one row of 160 x 90 cells.
Job gridJob(const Clip& clip, int repeat = 1) {
  Job job = testing_support::rowJob(clip, 160, 90);
  const std::vector<Bytes> units = job.frames;
  for (int r = 1; r < repeat; ++r) job.frames.insert(job.frames.end(), units.begin(), units.end());
  job.levels = {Level{static_cast<uint16_t>(job.frames.size()), 1, {}}};
  for (size_t k = 0; k < job.frames.size(); ++k) {
    job.levels[0].indices.push_back(static_cast<uint16_t>(k));
  }
  return job;
}

// Every frame of `clip`, the level naming only `named`.
Job namedJob(const Clip& clip, const std::vector<uint16_t>& named) {
  Job job = gridJob(clip);
  job.levels = {Level{static_cast<int>(named.size()), 1, named}};
  return job;
}

// The clip's parameter sets in front of every access unit, as a transport stream repeats them.
Job withSetsInBand(Job job) {
  for (Bytes& unit : job.frames) {
    Bytes sets;
    for (const Bytes& set : job.paramSets) appendLengthPrefixed(sets, set);
    unit.insert(unit.begin(), sets.begin(), sets.end());
  }
  return job;
}

// AV1: the job's sequence header replaced by another stream's, and the clip's own kept in band in
// its first unit alone, so that every later keyframe needs it from there.
Job withOtherSequenceHeader(Job job) {
  for (size_t k = 1; k < job.frames.size(); ++k) {
    Bytes kept;
    av1::ObuReader obus(job.frames[k]);
    while (const std::optional<av1::Obu> obu = obus.next()) {
      if (obu->type != av1::ObuType::sequenceHeader) {
        kept.insert(kept.end(), obu->whole.begin(), obu->whole.end());
      }
    }
    job.frames[k] = std::move(kept);
  }
  job.paramSets = loadClip("av1_444_10bit").paramSets;
  return job;
}

// The job's own parameter sets replaced by another stream's, and the clip's own sent in band in
// front of its first unit, where they replace the job's under the same ids.
Job withOtherStreamsSets(Job job) {
  Bytes sets;
  for (const Bytes& set : job.paramSets) appendLengthPrefixed(sets, set);
  job.frames[0].insert(job.frames[0].begin(), sets.begin(), sets.end());
  job.paramSets = loadClip("h264_rgb_640x360").paramSets;
  return job;
}

// The processor time of every thread of this process, in microseconds.
uint64_t processMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct Runners {
  DecoderCache serialCache{48, 120.0}, sharedCache{48, 120.0};
  CorePool cores{4};
  JobRunner serial{serialCache};
  JobRunner shared{sharedCache, {}, &cores};
};

TEST(ParallelDecode, JpegsAreTheSameBytesOnOneThreadOrSeveral) {
  struct Case {
    std::string name;
    Job job;
  };
  const std::vector<Case> cases = {
      // Intra-only runs: every unit is a segment.
      {"h264 intra", gridJob(loadClip("h264_noisy_1920x1080"), 4)},
      {"h265 intra", gridJob(loadClip("h265_noisy_1920x1080"), 4)},
      {"h264 intra, sets in band", withSetsInBand(gridJob(loadClip("h264_noisy_1920x1080"), 4))},
      // Runs with B-frames, cut at their IDR pictures.
      {"h264 B pyramid", gridJob(loadClip("h264_bpyramid"))},
      {"h265 closed GOPs", gridJob(loadClip("h265_gops"))},
      // Runs cut at their IDR pictures whose later units use parameter sets that came in band
      // before the cut, not the job's: every segment starts with the sets before it.
      {"h264 sets changed in band", withOtherStreamsSets(gridJob(loadClip("h264_bpyramid")))},
      // A single GOP cannot be cut: decoded as one segment.
      {"h264 one GOP", gridJob(loadClip("h264_bframes"))},
      // Nor can open GOPs at their keyframes: the pictures after a CRA picture or a recovery
      // point in decode order that lead it predict across it.
      {"h265 open GOPs", gridJob(loadClip("h265_opengop"))},
      {"h264 open GOPs", gridJob(loadClip("h264_opengop"))},
      // Frames named after each CRA picture, their RASL pictures left out of the decode: the run
      // is cut at the CRA pictures.
      {"h265 cut at CRA pictures whose RASL pictures are left out",
       namedJob(loadClip("h265_opengop"), {3, 10, 19, 28})},
      // AV1 and VP9 runs cut at their keyframes: hidden frames, superframes, a new size.
      {"av1 closed GOPs, hidden frames", gridJob(loadClip("av1_420"))},
      {"vp9 closed GOPs, alt-ref superframes", gridJob(loadClip("vp9_420"))},
      {"av1 closed GOPs of two sizes", gridJob(loadClip("av1_resize"))},
      {"vp9 closed GOPs of two sizes", gridJob(loadClip("vp9_resize"))},
      {"av1 closed GOPs, sequence header in band",
       withOtherSequenceHeader(gridJob(loadClip("av1_420")))},
      {"av1 10-bit 4:4:4 closed GOPs", gridJob(loadClip("av1_444_10bit"))},
  };
  Runners runners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = runners.cores.helperRuns();
    const uint64_t sentBefore = runners.shared.unitsSent();
    const uint64_t serialBefore = runners.serial.unitsSent();
    const JobResult one = runners.serial.run(c.job);
    const JobResult several = runners.shared.run(c.job);
    // However the run was cut, each of its units went to exactly one decoder.
    EXPECT_EQ(runners.shared.unitsSent() - sentBefore, runners.serial.unitsSent() - serialBefore);
    EXPECT_GE(runners.serial.unitsSent() - serialBefore, c.job.referencedFrames().size());
    ASSERT_EQ(several.jpegs.size(), 1u);
    EXPECT_TRUE(several.jpegs == one.jpegs);
    // Helpers were lent for every run that splits.
    const bool splits =
        c.name.find("GOP") == std::string::npos || c.name.find("closed") != std::string::npos;
    EXPECT_EQ(runners.cores.helperRuns() > before, splits);
  }
  // Each thread borrowed a decoder of its own and returned it.
  EXPECT_EQ(runners.sharedCache.inUseCount(), 0u);
  EXPECT_GT(runners.sharedCache.idleCount(), runners.serialCache.idleCount());
}

JobError errorOf(const JobRunner& runner, const Job& job) {
  try {
    runner.run(job);
  } catch (const JobError& e) {
    return e;
  }
  return JobError(ErrorCode::internalError, "no error");
}

TEST(ParallelDecode, AFailedSegmentGivesTheErrorOfTheSerialDecode) {
  // GOPs of 6, cut at their IDR pictures: segments of units 0-5, 6-11, 12-17 and 18-19.
  const Job whole = gridJob(loadClip("h264_bpyramid"));
  // Unit 5, the first segment's last, is garbage past its slice header; unit 6, the second's
  // first, brings an SPS declaring pictures larger than the daemon decodes, which fails in
  // another way and at once, while the first segment is still decoding. The serial decode
  // meets 5 first.
  auto garble = [](Job job) {
    Bytes& unit = job.frames[5];
    for (size_t k = 8; k < unit.size(); ++k) unit[k] = static_cast<uint8_t>(k * 37);
    return job;
  };
  auto tooLarge = [](Job job) {
    Bytes sps;
    appendLengthPrefixed(sps,
                         testing_support::editSps(Codec::h264, job.paramSets[0],
                                                  testing_support::SpsEdit::size(16384, 8192)));
    job.frames[6].insert(job.frames[6].begin(), sps.begin(), sps.end());
    return job;
  };
  const Job job = tooLarge(garble(whole));
  Runners runners;
  const JobError serial = errorOf(runners.serial, job);
  const JobError shared = errorOf(runners.shared, job);
  EXPECT_EQ(serial.code(), ErrorCode::decode);
  EXPECT_TRUE(serial.message().ends_with(" (after retry)")) << serial.message();
  EXPECT_EQ(shared.code(), serial.code());
  EXPECT_EQ(shared.message(), serial.message());
  // The two faults read differently, so the message says which unit the decode met first.
  EXPECT_EQ(serial.message(), errorOf(runners.serial, garble(whole)).message());
  EXPECT_NE(serial.message(), errorOf(runners.serial, tooLarge(whole)).message());
  // The failed job's decoders are all dropped.
  EXPECT_EQ(runners.sharedCache.inUseCount(), 0u);
  EXPECT_EQ(runners.sharedCache.idleCount(), 0u);
}

// A named frame that is no random access point brings the units it is decoded from, back to its
// access point, less those no later unit refers to; only the named one is shown. Decode orders
// (make_clips.sh): h264_bframes and h265_bframes I P b b P b b P b b, the b pictures referenced
// by none; h264_bpyramid I P B b b P in GOPs of 6, B the pyramid's reference; h265_opengop an IDR
// picture, then CRA pictures at 7, 16 and 25, each followed by two RASL pictures that no picture
// refers to; av1_420 keyframes at 0 and 12, unit 10 refreshing no reference slot; vp9_layers
// keyframes at 0 and 12, every odd unit (the upper temporal layer) refreshing none, which VP9
// cannot leave out (the next frame may predict from its motion vectors).
TEST(ReferenceChains, ANamedFrameDecodesWhatItNeedsAndNoMore) {
  struct Case {
    const char* clip;
    uint16_t named;
    uint64_t sent;  // units handed to the decoder
  };
  const Case cases[] = {
      {"h264_bframes", 9, 5},   // the I picture, the three P pictures, the named b
      {"h265_bframes", 9, 5},   // likewise
      {"h264_bpyramid", 4, 4},  // I, P, B and the named b of the first GOP
      {"h264_bpyramid", 7, 2},  // the second GOP's IDR and its P
      {"h265_opengop", 9, 5},   // a RASL picture: from the IDR, across the CRA it follows
      {"h265_opengop", 10, 2},  // a trailing picture: from its CRA, without the RASL pictures
      {"h265_opengop", 7, 1},   // a CRA picture: itself
      {"av1_420", 11, 11},      // units 0 to 11 but 10
      {"vp9_layers", 5, 6},     // units 0 to 5
  };
  Runners runners;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.named));
    Job job = gridJob(loadClip(c.clip));
    job.levels = {Level{1, 1, {c.named}}};
    const uint64_t before = runners.serial.unitsSent();
    const JobResult result = runners.serial.run(job);
    EXPECT_EQ(runners.serial.unitsSent() - before, c.sent);
    EXPECT_EQ(result.jpegs.size(), 1u);
  }
}

TEST(ParallelDecode, FourJobsSideBySideAllFinishAlike) {
  const Job job = gridJob(loadClip("h265_noisy_1920x1080"), 3);
  Runners runners;
  const JobResult want = runners.serial.run(job);
  std::vector<std::future<JobResult>> results;
  for (int k = 0; k < 4; ++k) {
    results.push_back(std::async(std::launch::async, [&] { return runners.shared.run(job); }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get().jpegs == want.jpegs);
  EXPECT_EQ(runners.sharedCache.inUseCount(), 0u);
}

TEST(CorePool, LendsOnlyTheCoresNoJobHolds) {
  CorePool pool(4);
  auto helpersGranted = [&pool](int want) {
    std::atomic<int> runs{0};
    const int granted = pool.shareWork(want, [&] { ++runs; });
    EXPECT_EQ(runs.load(), granted + 1);  // the caller runs the task too
    return granted;
  };
  EXPECT_EQ(helpersGranted(8), 3);  // alone: every other core
  {
    const CorePool::Job a(pool), b(pool);
    EXPECT_EQ(helpersGranted(8), 2);
    EXPECT_EQ(helpersGranted(1), 1);
    const CorePool::Job c(pool), d(pool);
    EXPECT_EQ(helpersGranted(8), 0);  // four jobs on four cores: each on its own
  }
  EXPECT_EQ(helpersGranted(0), 0);
  EXPECT_EQ(CorePool(1).shareWork(4, [] {}), 0);
  EXPECT_GE(CorePool::affinityCores(), 1);
}

TEST(Timings, SayWhatTheyClaim) {
  Runners runners;
  // Decoding three 1080p pictures costs far more than encoding one 16 x 9 cell of them.
  Job heavy = gridJob(loadClip("h264_noisy_1920x1080"), 4);
  heavy.fitW = heavy.cellW = 16;
  heavy.fitH = heavy.cellH = 9;
  heavy.levels = {Level{1, 1, {0}}};
  for (size_t k = 1; k < heavy.frames.size(); ++k) heavy.levels[0].indices.push_back(blackCell);
  heavy.levels[0].cellsW = static_cast<uint16_t>(heavy.frames.size());
  Job all = gridJob(loadClip("h264_noisy_1920x1080"), 4);
  all.fitW = all.cellW = 16;
  all.fitH = all.cellH = 9;
  // Wall times: the first run also opens the decoder, and a busy machine lengthens any one run,
  // so each figure is the least of three runs after a first that warms the decoder cache.
  runners.serial.run(all);
  auto leastOfThree = [&runners](const Job& job) {
    JobResult least = runners.serial.run(job);
    for (int k = 0; k < 2; ++k) {
      const JobResult next = runners.serial.run(job);
      least.decodeMicros = std::min(least.decodeMicros, next.decodeMicros);
      least.encodeMicros = std::min(least.encodeMicros, next.encodeMicros);
    }
    return least;
  };
  const JobResult serial = leastOfThree(heavy);
  EXPECT_LT(serial.encodeMicros, serial.decodeMicros);
  // Only frame 0 is shown, so only it is decoded: one job of all twelve costs more.
  const JobResult allSerial = leastOfThree(all);
  EXPECT_GT(allSerial.decodeMicros, serial.decodeMicros * 2);

  // An all-black job decodes nothing.
  Job black = heavy;
  std::fill(black.levels[0].indices.begin(), black.levels[0].indices.end(), blackCell);
  EXPECT_LT(runners.serial.run(black).decodeMicros, allSerial.decodeMicros / 4);

  // The helpers' processor time is the job's too: shared, the job costs about what it costs on
  // one thread, not the caller's share of it. Processor time, unlike wall time, does not grow
  // with a busy machine; three runs of each even out the rest.
  uint64_t one = 0, several = 0, process = 0;
  for (int k = 0; k < 3; ++k) {
    one += runners.serial.run(all).cpuMicros;
    const uint64_t before = processMicros();
    several += runners.shared.run(all).cpuMicros;
    process += processMicros() - before;
  }
  EXPECT_GE(several, one * 7 / 10);
  // And each thread's time is counted once: the process's clock, which counts every thread of
  // it, agrees with the job's (nothing else in the process works meanwhile).
  EXPECT_LE(several, process * 21 / 20);
  EXPECT_GE(several, process * 17 / 20);
}

}  // namespace
}  // namespace mosaickit
