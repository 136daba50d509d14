#include "mosaickit/av1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/sps_edit.h"

namespace mosaickit::av1 {
namespace {

using testing_support::loadClip;

Bytes obu(ObuType type, const Bytes& payload) {
  Bytes out(2 + payload.size());
  out[0] = static_cast<uint8_t>(static_cast<uint8_t>(type) << 3 | 0x02);  // with a size field
  out[1] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frame headers by their first bits: show_existing_frame, then frame_type (2 bits) and show_frame.
const Bytes kShownKeyFrame = {0b0'00'1'0000};
const Bytes kHiddenKeyFrame = {0b0'00'0'0000};
const Bytes kShownInterFrame = {0b0'01'1'0000};
const Bytes kShowExisting = {0b1'000'0000};

TEST(Av1, ReadsObusWithAndWithoutSizesAndStopsAtMalformedOnes) {
  // A temporal delimiter; a size field of two leb128 bytes; and a last OBU, metadata with an
  // extension byte, without a size field.
  const Bytes payload(200, 7);
  Bytes frame = {0x32, 0xC8, 0x01};  // frame, size 200 in two bytes
  frame.insert(frame.end(), payload.begin(), payload.end());
  const Bytes stream = joined({{0x12, 0x00}, frame, {0x2C, 0x08, 9, 9}});
  ObuReader reader(stream);
  std::vector<ObuType> types;
  std::vector<size_t> sizes;
  while (const std::optional<Obu> o = reader.next()) {
    types.push_back(o->type);
    sizes.push_back(o->payload.size());
  }
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(types,
            (std::vector<ObuType>{ObuType::temporalDelimiter, ObuType::frame, ObuType::metadata}));
  EXPECT_EQ(sizes, (std::vector<size_t>{0, 200, 2}));

  const std::vector<Bytes> malformed = {
      {0x32, 0x05, 1, 2},                                      // a size past the end
      {0xB2, 0x00},                                            // the forbidden bit
      {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // a size that never ends
      {0x36},  // an extension flag and nothing after it
  };
  for (const Bytes& bytes : malformed) {
    ObuReader bad(bytes);
    EXPECT_FALSE(bad.next());
    EXPECT_TRUE(bad.failed());
  }
}

TEST(Av1, ReadsWhatSequenceHeadersDeclare) {
  struct Case {
    std::string clip;
    uint32_t width, height;
    int bitDepth;
    bool subsampled;
  };
  const Case cases[] = {
      {"av1_420", 176, 144, 8, true},
      {"av1_444_10bit", 99, 61, 10, false},
      {"av1_pq", 176, 144, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const std::optional<SequenceHeader> seq = readSequenceHeader(loadClip(c.clip).paramSets.at(0));
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->maxWidth, c.width);
    EXPECT_EQ(seq->maxHeight, c.height);
    EXPECT_EQ(seq->bitDepth, c.bitDepth);
    EXPECT_EQ(seq->subsamplingX, c.subsampled);
    EXPECT_EQ(seq->subsamplingY, c.subsampled);
  }
  // A tier bit follows the level only above level 7 (4.0).
  for (const unsigned level : {0u, 7u, 8u, 31u}) {
    const std::optional<SequenceHeader> made =
        readSequenceHeader(testing_support::av1SequenceHeader(16384, 4096, level));
    ASSERT_TRUE(made) << level;
    EXPECT_EQ(made->maxWidth, 16384u) << level;
    EXPECT_EQ(made->maxHeight, 4096u) << level;
  }
  // Cut short, or not a sequence header.
  Bytes cut = loadClip("av1_420").paramSets.at(0);
  cut.resize(cut.size() / 2);
  cut[1] = static_cast<uint8_t>(cut.size() - 2);
  EXPECT_FALSE(readSequenceHeader(cut));
  EXPECT_FALSE(readSequenceHeader(obu(ObuType::frameHeader, kShownKeyFrame)));
}

// The film grain flag comes last in a sequence header, after the colour configuration: read
// right only when every field before it is.
TEST(Av1, ReadsWhetherFramesCarryFilmGrain) {
  for (const auto& [clip, grain] : {std::pair{"av1_grain", true},
                                    {"av1_420", false},
                                    {"av1_444_10bit", false},
                                    {"av1_pq", false}}) {
    const std::optional<SequenceHeader> seq = readSequenceHeader(loadClip(clip).paramSets.at(0));
    ASSERT_TRUE(seq) << clip;
    EXPECT_EQ(seq->filmGrain, grain) << clip;
  }
}

// A decoder can start at a temporal unit whose first frame is a key frame shown at once; the
// frames a unit decodes leave out show_existing_frame and repeated headers.
TEST(Av1, TellsKeyFramesAndCountsTheFramesAUnitDecodes) {
  const Bytes seq = testing_support::av1SequenceHeader(64, 64);
  struct Case {
    const char* name;
    Bytes unit;
    bool key;
    int frames;
  };
  const Case cases[] = {
      {"shown key frame", obu(ObuType::frame, kShownKeyFrame), true, 1},
      {"behind a sequence header", joined({seq, obu(ObuType::frameHeader, kShownKeyFrame)}), true,
       1},
      {"hidden key frame", obu(ObuType::frame, kHiddenKeyFrame), false, 1},
      {"inter frame", obu(ObuType::frame, kShownInterFrame), false, 1},
      {"shows an existing frame", obu(ObuType::frameHeader, kShowExisting), false, 0},
      {"hidden frame and a shown one",
       joined({obu(ObuType::frame, kHiddenKeyFrame), obu(ObuType::frame, kShownInterFrame),
               obu(ObuType::redundantFrameHeader, kShownInterFrame)}),
       false, 2},
      {"no frame", seq, false, 0},
      {"malformed", Bytes{0x32, 0x09, 0x10}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startsWithKeyFrame(c.unit), c.key);
    EXPECT_EQ(framesDecoded(c.unit), c.frames);
  }
}

// A .obu stream splits at its temporal delimiters, which no unit keeps; the first sequence header
// is the job's; the clip's keyframes are where the encoder put them, and it has hidden frames and
// frames that show them later.
TEST(Av1, SplitsAnObuStreamIntoTemporalUnits) {
  const Bytes td = obu(ObuType::temporalDelimiter, {});
  const Bytes seq = testing_support::av1SequenceHeader(64, 64);
  const Bytes key = obu(ObuType::frame, kShownKeyFrame);
  const Bytes inter = obu(ObuType::frame, kShownInterFrame);
  const Stream split = splitTemporalUnits(joined({td, seq, key, td, inter, td, seq, key}));
  EXPECT_EQ(split.sequenceHeader, seq);
  EXPECT_EQ(split.temporalUnits,
            (std::vector<Bytes>{joined({seq, key}), inter, joined({seq, key})}));
  EXPECT_EQ(split.keyframes, (std::vector<bool>{true, false, true}));

  const testing_support::Clip clip = loadClip("av1_420");
  ASSERT_EQ(clip.accessUnits.size(), 24u);
  int hidden = 0, existing = 0;
  for (size_t k = 0; k < clip.accessUnits.size(); ++k) {
    EXPECT_EQ(startsWithKeyFrame(clip.accessUnits[k]), k == 0 || k == 12) << k;
    const int frames = framesDecoded(clip.accessUnits[k]);
    hidden += frames > 1 ? frames - 1 : 0;
    existing += frames == 0 ? 1 : 0;
  }
  EXPECT_GT(hidden, 0);
  EXPECT_GT(existing, 0);
}

}  // namespace
}  // namespace mosaickit::av1
