#include "mosaickit/vp9.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/clips.h"
#include "support/sps_edit.h"

namespace mosaickit::vp9 {
namespace {

using testing_support::loadClip;

TEST(Vp9, SplitsSuperframesByTheirIndex) {
  struct Case {
    const char* what;
    Bytes sample;
    std::vector<Bytes> frames;  // readSuperframe's; framesOf gives the sample whole when broken
    bool broken;
  };
  // Indexes of one-byte sizes and two frames: marker 0b110'00'001.
  const Case cases[] = {
      {"two frames", {1, 2, 3, 4, 5, 0xC1, 3, 2, 0xC1}, {{1, 2, 3}, {4, 5}}, false},
      {"no index", {1, 2, 3}, {{1, 2, 3}}, false},
      {"first byte of the index unlike its last",
       {1, 2, 3, 0x00, 3, 0xC1},
       {{1, 2, 3, 0x00, 3, 0xC1}},
       false},
      {"first size past the data", {1, 0xC1, 9, 9, 0xC1}, {}, true},
      // Within the sample, but past the data that the first frame leaves.
      {"second size past the data", {1, 2, 3, 4, 5, 0xC1, 3, 4, 0xC1}, {}, true},
      {"sizes short of the data", {1, 2, 3, 4, 5, 0xC1, 2, 2, 0xC1}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Superframe read = readSuperframe(c.sample);
    EXPECT_EQ(read.brokenIndex, c.broken);
    std::vector<Bytes> frames;
    for (ByteView f : read.frames) frames.emplace_back(f.begin(), f.end());
    EXPECT_EQ(frames, c.frames);
    const std::vector<ByteView> whole = framesOf(c.sample);
    if (c.broken) {
      ASSERT_EQ(whole.size(), 1u);
      EXPECT_EQ(whole[0].size(), c.sample.size());
    }
  }
  EXPECT_TRUE(framesOf(Bytes{}).empty());
}

TEST(Vp9, ReadsFrameHeadersOfTheClips) {
  struct Case {
    std::string clip;
    size_t unit;
    bool key;
    std::optional<uint32_t> width, height;
  };
  const Case cases[] = {
      {"vp9_420", 0, true, 176, 144},     {"vp9_420", 12, true, 176, 144},
      {"vp9_420", 2, false, {}, {}},      {"vp9_444", 0, true, 99, 61},
      {"vp9_444_10bit", 0, true, 99, 61}, {"vp9_resize", 3, true, 128, 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip + " " + std::to_string(c.unit));
    const testing_support::Clip clip = loadClip(c.clip);
    const Bytes& sample = clip.accessUnits.at(c.unit);
    EXPECT_EQ(startsWithKeyFrame(sample), c.key);
    const std::optional<FrameHeader> header = readFrameHeader(framesOf(sample).front());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->keyFrame, c.key);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
  // The alt-ref clip has superframes: a hidden frame, then the shown one.
  int superframes = 0;
  for (const Bytes& sample : loadClip("vp9_420").accessUnits) {
    const std::vector<ByteView> frames = framesOf(sample);
    if (frames.size() < 2) continue;
    ++superframes;
    EXPECT_FALSE(readFrameHeader(frames.front())->showFrame);
    EXPECT_TRUE(readFrameHeader(frames.back())->showFrame);
  }
  EXPECT_GT(superframes, 0);
  // A size stated past the limit is read as stated.
  const Bytes big =
      testing_support::vp9KeyFrameOfSize(loadClip("vp9_420").accessUnits[0], 65536, 2);
  EXPECT_EQ(readFrameHeader(big)->width, 65536u);
  // Not VP9: a wrong frame marker, a key frame without its sync code, too few bytes.
  EXPECT_FALSE(readFrameHeader(Bytes{0x00, 0x49, 0x83, 0x42, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(readFrameHeader(Bytes{0x82, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(readFrameHeader(Bytes{0x82, 0x49}));
}

// Header fields, (value, bits) each.
using Fields = std::vector<std::pair<uint32_t, int>>;

// A frame made of `fields`, padded with zeros.
Bytes frameOf(const Fields& fields) {
  std::vector<bool> bits;
  for (const auto& [value, count] : fields) {
    for (int b = count - 1; b >= 0; --b) bits.push_back(((value >> b) & 1) != 0);
  }
  bits.resize((bits.size() + 7) / 8 * 8 + 16, false);
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = static_cast<uint8_t>(byte << 1 | bits[i + b]);
    out.push_back(byte);
  }
  return out;
}

// The fields a frame that is no key frame begins with: frame marker, profile, no existing frame
// shown, frame type, show_frame, no error resilience; intra_only when it is not shown; the frame
// context kept. Then `rest`.
Fields nonKeyFrame(uint32_t profile, bool shown, const Fields& rest) {
  Fields fields = {{2, 2}, {profile & 1, 1}, {profile >> 1, 1}, {0, 1}, {1, 1}, {shown, 1}, {0, 1}};
  if (!shown) fields.push_back({1, 1});
  fields.push_back({0, 2});
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

// Frames that state their size without being key frames: intra-only frames (whose colour
// configuration only profiles above 0 carry) and inter frames that take no reference's size.
TEST(Vp9, ReadsTheSizeThatFramesOtherThanKeyFramesState) {
  constexpr uint32_t sync = 0x498342;
  struct Case {
    const char* name;
    Fields fields;
    bool intraOnly;
    std::optional<uint32_t> width, height;
  };
  // clang-format off
  const Case cases[] = {
      {"intra-only, profile 0",
       nonKeyFrame(0, false, {{sync, 24}, {0xFF, 8}, {639, 16}, {359, 16}}),
       true, 640, 360},
      {"intra-only, profile 1, after its colour space, range and 4:4:4 sampling",
       nonKeyFrame(1, false, {{sync, 24}, {2, 3}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
                              {0xFF, 8}, {99, 16}, {60, 16}}),
       true, 100, 61},
      {"inter, no reference's size but its own",
       nonKeyFrame(0, true, {{0x01, 8}, {0, 12}, {0, 3}, {1279, 16}, {719, 16}}),
       false, 1280, 720},
      {"inter, the first reference's size",
       nonKeyFrame(0, true, {{0x01, 8}, {0, 12}, {1, 1}}),
       false, {}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<FrameHeader> read = readFrameHeader(frameOf(c.fields));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->keyFrame);
    EXPECT_EQ(read->intraOnly, c.intraOnly);
    EXPECT_EQ(read->width, c.width);
    EXPECT_EQ(read->height, c.height);
  }
}

TEST(Vp9, ReadsIvfFiles) {
  Bytes file = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '9', '0', 176, 0, 144, 0};
  file.resize(32);
  const Bytes frames[] = {{1, 2, 3}, {4}};
  for (const Bytes& f : frames) {
    Bytes header(12, 0);
    header[0] = static_cast<uint8_t>(f.size());
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), f.begin(), f.end());
  }
  IvfStream ivf = splitIvf(file);
  EXPECT_EQ(ivf.fourcc, "VP90");
  EXPECT_EQ(ivf.width, 176);
  EXPECT_EQ(ivf.height, 144);
  EXPECT_EQ(ivf.frames, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  file.pop_back();  // the last frame cut short is left out
  EXPECT_EQ(splitIvf(file).frames.size(), 1u);
  file[0] = 'X';
  EXPECT_TRUE(splitIvf(file).frames.empty());
}

}  // namespace
}  // namespace mosaickit::vp9
