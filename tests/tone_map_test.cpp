// The HDR-to-SDR curve on small pictures: where the reference white and the knee land, that
// highlights are compressed rather than clipped, that each picture is compressed from its own
// peak within what the metadata promises, and that both transfers agree on their greys.

#include "mosaickit/tone_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using mosaickit::HdrSignal;
using mosaickit::HdrTransfer;
using mosaickit::ToneMapper;

// The 16-bit PQ signal of `nits`, from SMPTE ST 2084.
uint16_t pqSignal(double nits) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
               c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(nits / 10000, m1);
  return static_cast<uint16_t>(std::lround(65535 * std::pow((c1 + c2 * p) / (1 + c3 * p), m2)));
}

// The SDR grey level a mapper gives a grey pixel of 16-bit signal `signal` in a picture whose
// brightest light is `brightest` (the signal of another pixel beside it), or its own.
int grey(const ToneMapper& mapper, uint16_t signal, uint16_t brightest = 0) {
  const uint16_t row[2] = {signal, std::max(signal, brightest)};
  uint8_t bgra[8] = {};
  mapper.toBgra({row, row, row, 2}, 2, 1, bgra);
  EXPECT_EQ(bgra[0], bgra[1]);
  EXPECT_EQ(bgra[1], bgra[2]);
  EXPECT_EQ(bgra[3], 255);
  return bgra[1];
}

// SDR's 8-bit level for `nits` of display light, SDR white being the reference white.
int sdrLevel(double nits) {
  return static_cast<int>(std::lround(255 * std::pow(nits / 203, 1 / 2.4)));
}

TEST(ToneMap, GreysBelowTheKneeAreUntouchedAndHighlightsAreCompressedNotClipped) {
  const ToneMapper mapper(HdrSignal{HdrTransfer::pq, true, 1000});
  const uint16_t peak = pqSignal(1000);
  // Below the knee (about 95 cd/m2 for a 1000 cd/m2 peak) display light is kept.
  for (double nits : {0.0, 1.0, 10.0, 50.0, 90.0}) {
    EXPECT_NEAR(grey(mapper, pqSignal(nits), peak), sdrLevel(nits), 1) << nits;
  }
  // Above it, every step of the source is still a step, up to white at the picture's peak.
  int previous = grey(mapper, pqSignal(90), peak);
  for (double nits : {150.0, 203.0, 300.0, 450.0, 600.0}) {
    const int level = grey(mapper, pqSignal(nits), peak);
    EXPECT_GT(level, previous) << nits;
    EXPECT_LT(level, 255) << nits;
    previous = level;
  }
  EXPECT_EQ(grey(mapper, peak), 255);
  // Light beyond what the metadata promises is white.
  EXPECT_EQ(grey(mapper, pqSignal(4000)), 255);
}

TEST(ToneMap, ThePicturesOwnPeakSetsTheCompression) {
  const ToneMapper mapper(HdrSignal{HdrTransfer::pq, true, 4000});
  // A picture no brighter than the reference white needs no compression, whatever the
  // metadata promises: its white is SDR white and its greys are SDR's.
  EXPECT_EQ(grey(mapper, pqSignal(203)), 255);
  EXPECT_NEAR(grey(mapper, pqSignal(100), pqSignal(203)), sdrLevel(100), 1);
  // The brighter the picture's highlights, the more its reference white is brought down.
  const int under4000 = grey(mapper, pqSignal(203), pqSignal(4000));
  const int under1000 = grey(mapper, pqSignal(203), pqSignal(1000));
  EXPECT_LT(under4000, under1000);
  EXPECT_GT(under1000, 220);
  // No picture is taken to be brighter than the metadata promises.
  const ToneMapper promised(HdrSignal{HdrTransfer::pq, true, 1000});
  EXPECT_EQ(grey(promised, pqSignal(203), pqSignal(4000)), under1000);
}

// A PQ picture made from an SDR one (SDR white at the reference white), as a grade that keeps
// an SDR look does, under metadata that promises far more: the SDR picture comes back.
TEST(ToneMap, AnSdrPictureInPqComesBackWhateverTheMetadataPromises) {
  constexpr int width = 64, height = 16;
  std::vector<uint8_t> sdr;  // grey ramps, then ramps of colours; the last pixel is white
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto level = static_cast<uint8_t>(x * 255 / (width - 1));
      const int band = y == height - 1 ? 0 : y * 4 / height;
      sdr.push_back(band == 0 || band == 1 ? level : band == 2 ? level / 2 : 0);  // r
      sdr.push_back(band == 0 || band == 2 ? level : level / 3);                  // g
      sdr.push_back(band == 0 || band == 3 ? level : level / 4);                  // b
    }
  }
  std::vector<uint16_t> r, g, b;
  for (size_t i = 0; i < sdr.size(); i += 3) {
    for (auto [plane, value] : {std::pair{&r, sdr[i]}, {&g, sdr[i + 1]}, {&b, sdr[i + 2]}}) {
      plane->push_back(pqSignal(203 * std::pow(value / 255.0, 2.4)));
    }
  }
  for (double promised : {1000.0, 4000.0, 10000.0}) {
    SCOPED_TRACE(promised);
    const ToneMapper mapper(HdrSignal{HdrTransfer::pq, false, promised});
    std::vector<uint8_t> bgra(width * height * 4);
    mapper.toBgra({r.data(), g.data(), b.data(), width}, width, height, bgra.data());
    double squared = 0, lumaIn = 0, lumaOut = 0;
    for (size_t p = 0; p < r.size(); ++p) {
      const uint8_t in[3] = {sdr[3 * p], sdr[3 * p + 1], sdr[3 * p + 2]};
      const uint8_t out[3] = {bgra[4 * p + 2], bgra[4 * p + 1], bgra[4 * p]};
      for (int c = 0; c < 3; ++c) squared += (in[c] - out[c]) * (in[c] - out[c]);
      lumaIn += 0.2126 * in[0] + 0.7152 * in[1] + 0.0722 * in[2];
      lumaOut += 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2];
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (3.0 * r.size())));
    EXPECT_GE(psnr, 40);
    EXPECT_NEAR(lumaOut / lumaIn, 1, 0.02);
    EXPECT_GE(bgra[4 * (r.size() - 1) + 1], 250);  // the white row's last pixel
  }
}

// A ramp of light up to 4000 cd/m2 under metadata that promises as much: every highlight
// keeps a level of its own, the brightest is white.
TEST(ToneMap, HighlightsUpToTheStatedPeakStayDistinct) {
  const ToneMapper mapper(HdrSignal{HdrTransfer::pq, true, 4000});
  std::vector<uint16_t> ramp;
  for (int k = 0; k <= 16; ++k) {
    ramp.push_back(
        static_cast<uint16_t>(pqSignal(203) + (pqSignal(4000) - pqSignal(203)) * k / 16));
  }
  std::vector<uint8_t> bgra(ramp.size() * 4);
  mapper.toBgra({ramp.data(), ramp.data(), ramp.data(), ramp.size()}, static_cast<int>(ramp.size()),
                1, bgra.data());
  // The curve flattens towards the peak, so the last steps may share the top levels of 8 bits.
  std::vector<int> levels;
  for (size_t k = 0; k < ramp.size(); ++k) levels.push_back(bgra[4 * k + 1]);
  for (size_t k = 1; k < levels.size(); ++k) {
    if (k <= 11) {
      EXPECT_GT(levels[k], levels[k - 1]) << "step " << k;
    } else {
      EXPECT_GE(levels[k], levels[k - 1]) << "step " << k;
    }
  }
  EXPECT_GE(levels[11], 250);
  EXPECT_LE(std::ranges::count(levels, 255), 4);
  EXPECT_EQ(levels.back(), 255);
}

// Below the reference white nothing is compressed, and light is encoded to the nearest 8-bit
// level: light that SDR puts seven tenths of the way to the next level gets that next level.
TEST(ToneMap, LightIsEncodedToTheNearestLevel) {
  const ToneMapper mapper(HdrSignal{HdrTransfer::pq, true, 1000});
  for (int level : {20, 100, 180, 240}) {
    const double nits = 203 * std::pow((level + 0.7) / 255, 2.4);
    EXPECT_EQ(grey(mapper, pqSignal(nits)), level + 1) << nits;
  }
}

TEST(ToneMap, HlgGreysMatchPqGreysOfTheSameLight) {
  // HLG's reference white is 75 % of its signal; its peak renders at 1000 cd/m2.
  const ToneMapper hlg(HdrSignal{HdrTransfer::hlg, true, 1000});
  const ToneMapper pq(HdrSignal{HdrTransfer::pq, true, 1000});
  EXPECT_NEAR(grey(hlg, static_cast<uint16_t>(std::lround(0.75 * 65535)), 65535),
              grey(pq, pqSignal(203), pqSignal(1000)), 2);
  EXPECT_EQ(grey(hlg, 65535), 255);
  EXPECT_EQ(grey(hlg, 0), 0);
}

}  // namespace
