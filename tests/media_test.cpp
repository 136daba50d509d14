/*
 * Tests the decoding layer directly, without the daemon: makeFormat turns a clip's parameter sets
 * into a Format, or refuses them with a JobError, and a Session built from that Format takes
 * access units with integer tags and hands back tagged pictures. decodeAll drives one Session
 * through a whole clip and gives the pictures that the colour and crop tests inspect sample by
 * sample. Each refusal is checked by its exact error code and message, so a change to a message's
 * wording fails these tests. captureStderr swaps file descriptor 2 around a body, so that any text
 * the libraries print directly can be seen.
 */
#include "mosaickit/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/clips.h"
#include "support/sps_edit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace mosaickit {
namespace {

using testing_support::Clip;
using testing_support::loadClip;
using testing_support::SpsEdit;

// The clip's parameter sets with its SPS declaring `width` x `height`.
std::vector<Bytes> declaring(const Clip& clip, unsigned width, unsigned height) {
  // Works on a copy, so the loaded clip keeps its own parameter sets; only the SPS, at the codec's
  // index, is rewritten.
  std::vector<Bytes> sets = clip.paramSets;
  Bytes& sps = sets[testing_support::spsIndex(clip.codec)];
  sps = testing_support::editSps(clip.codec, sps, SpsEdit::size(width, height));
  return sets;
}

constexpr int invalidData = -1094995529;  // AVERROR_INVALIDDATA

// Every picture of a clip, decoded by one session from start to end of stream.
std::vector<TaggedPicture> decodeAll(const Clip& clip) {
  // Each access unit is tagged with its index, so a picture's tag says which unit it came from,
  // whatever order the decoder emits pictures in.
  Session session(makeFormat(clip.codec, clip.paramSets));
  std::vector<TaggedPicture> pictures;
  for (size_t i = 0; i < clip.accessUnits.size(); ++i) {
    session.send(clip.accessUnits[i], static_cast<int64_t>(i));
    while (auto picture = session.receive()) pictures.push_back(std::move(*picture));
  }
  // Pictures held back for reordering come out only after the end of stream, so skipping this step
  // would lose the clip's last pictures.
  session.sendEnd();
  while (auto picture = session.receive()) pictures.push_back(std::move(*picture));
  return pictures;
}

// The sample of `plane` at the centre of the picture, at the plane's own bit depth.
int centreSample(const AVFrame& frame, int plane) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  // Chroma planes are narrower by the format's shift: for 4:2:0 at 640 wide, x = (640 >> 1) / 2 =
  // 160.
  const int x = (plane == 0 ? frame.width : frame.width >> desc->log2_chroma_w) / 2;
  const int y = (plane == 0 ? frame.height : frame.height >> desc->log2_chroma_h) / 2;
  const uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
  // Samples deeper than 8 bits take two bytes each; memcpy reads them whatever the row's
  // alignment, in the machine's byte order, which matches the LE formats used here.
  if (desc->comp[0].depth > 8) {
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
  }
  return row[x];
}

// Y, Cb, Cr of a pure primary (R, G, B in 0 or 1) as 8-bit code values.
std::array<double, 3> expectedYCbCr(double r, double g, double b, bool bt709, bool fullRange) {
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  // Worked case, BT.601 red (r = 1): y = 0.299, pr = 0.701 / 1.402 = 0.5, so limited range gives Y
  // = 16 + 219 * 0.299 ≈ 81.5 and Cr = 128 + 224 * 0.5 = 240.
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  const double pb = (b - y) / (2 * (1 - kb));
  const double pr = (r - y) / (2 * (1 - kr));
  auto clip = [](double v) { return std::min(255.0, std::max(0.0, v)); };
  // Full range needs clipping: the same red gives 128 + 255 * 0.5 = 255.5 for Cr, which is held to
  // 255.
  if (fullRange) return {clip(255 * y), clip(128 + 255 * pb), clip(128 + 255 * pr)};
  return {16 + 219 * y, 128 + 224 * pb, 128 + 224 * pr};
}

TEST(MakeFormat, BuildsRecordsWithFourByteLengths) {
  struct Case {
    const char* clip;
    uint8_t lengthByte;  // where the record keeps the NAL length size
    size_t lengthAt;
  };
  // The low two bits hold the length size minus one, so 3 means four-byte lengths; the whole byte
  // is compared as well, so the other bits in it are fixed too.
  const Case cases[] = {{"h264_rgb_640x360", 0xFF, 4}, {"h265_rgb_640x360", 0x0F, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const Clip clip = loadClip(c.clip);
    const Format format = makeFormat(clip.codec, clip.paramSets);
    EXPECT_EQ(format.codec, clip.codec);
    ASSERT_GT(format.record.size(), c.lengthAt);
    EXPECT_EQ(format.record[0], 1);  // configuration version
    EXPECT_EQ(format.record[c.lengthAt] & 0x03, 3);
    EXPECT_EQ(format.record[c.lengthAt], c.lengthByte);
  }
}

TEST(MakeFormat, RejectsParameterSetsTheDecoderCannotUse) {
  // Each damage spoils one set in a different way; drop removes the set altogether, so the sets
  // after it move down one place.
  enum class Damage { zeroBody, cutTo3, empty, lastByteZero, sliceInstead, drop };
  struct Case {
    const char* clip;
    size_t set;
    Damage damage;
  };
  const Case cases[] = {
      {"h264_rgb_640x360", 0, Damage::zeroBody},
      {"h264_rgb_640x360", 0, Damage::cutTo3},
      {"h264_rgb_640x360", 1, Damage::zeroBody},
      {"h264_rgb_640x360", 1, Damage::empty},
      {"h264_rgb_640x360", 1, Damage::lastByteZero},
      {"h264_rgb_640x360", 1, Damage::sliceInstead},
      {"h264_rgb_640x360", 1, Damage::drop},
      {"h265_rgb_640x360", 0, Damage::zeroBody},
      {"h265_rgb_640x360", 1, Damage::zeroBody},
      {"h265_rgb_640x360", 1, Damage::cutTo3},
      {"h265_rgb_640x360", 2, Damage::zeroBody},
      {"h265_rgb_640x360", 2, Damage::cutTo3},
      {"h265_rgb_640x360", 0, Damage::drop},
      {"h265_rgb_640x360", 2, Damage::sliceInstead},
      // AV1's one set must be one whole sequence header OBU.
      {"av1_420", 0, Damage::zeroBody},
      {"av1_420", 0, Damage::cutTo3},
      {"av1_420", 0, Damage::empty},
      {"av1_420", 0, Damage::lastByteZero},
      {"av1_420", 0, Damage::sliceInstead},
      {"av1_420", 0, Damage::drop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + " set " + std::to_string(c.set) + " damage " +
                 std::to_string(static_cast<int>(c.damage)));
    Clip clip = loadClip(c.clip);
    Bytes& set = clip.paramSets[c.set];
    switch (c.damage) {
      case Damage::zeroBody:
        // The first byte is kept, so the set still begins like a NAL unit header and only its body
        // is blank.
        std::fill(set.begin() + 1, set.end(), 0);
        break;
      case Damage::cutTo3:
        set.resize(3);
        break;
      case Damage::empty:
        set.clear();
        break;
      case Damage::lastByteZero:
        set.push_back(0);
        break;
      case Damage::sliceInstead:
        // The set becomes the first access unit without its first four bytes, so the decoder is
        // given picture data where a parameter set should be.
        set = clip.accessUnits[0];
        set.erase(set.begin(), set.begin() + 4);
        break;
      case Damage::drop:
        clip.paramSets.erase(clip.paramSets.begin() + c.set);
        break;
    }
    // Every kind of damage must give the same code and message, with the decoder's status number
    // in it, whatever the codec.
    try {
      makeFormat(clip.codec, clip.paramSets);
      ADD_FAILURE() << "accepted";
    } catch (const JobError& e) {
      EXPECT_EQ(e.code(), ErrorCode::decode);
      EXPECT_EQ(e.message(), "bad parameter sets (status " + std::to_string(invalidData) + ")");
    }
  }
}

TEST(Session, DecodesSolidColoursInTheStreamsOwnFormat) {
  struct Case {
    const char* clip;
    int width, height;
    AVPixelFormat format;
    bool bt709, fullRange;
  };
  const Case cases[] = {
      {"h264_rgb_1280x720", 1280, 720, AV_PIX_FMT_YUV420P, true, false},
      {"h264_rgb_1920x1080", 1920, 1080, AV_PIX_FMT_YUV420P, true, false},
      {"h264_rgb_640x360", 640, 360, AV_PIX_FMT_YUV420P, false, false},
      {"h264_rgb_640x360_full", 640, 360, AV_PIX_FMT_YUVJ420P, false, true},
      {"h265_rgb_640x360", 640, 360, AV_PIX_FMT_YUV420P, false, false},
      {"h265_rgb_640x360_main10", 640, 360, AV_PIX_FMT_YUV420P10LE, false, false},
  };
  // The clips hold red, green and blue pictures in that order, so picture i is checked against row
  // i.
  const double primaries[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const std::vector<TaggedPicture> pictures = decodeAll(loadClip(c.clip));
    ASSERT_EQ(pictures.size(), 3u);
    for (size_t i = 0; i < pictures.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      const AVFrame& frame = pictures[i].picture.frame();
      EXPECT_EQ(pictures[i].tag, static_cast<int64_t>(i));
      EXPECT_EQ(pictures[i].damage, 0);
      EXPECT_EQ(pictures[i].picture.width(), c.width);
      EXPECT_EQ(pictures[i].picture.height(), c.height);
      EXPECT_EQ(frame.format, c.format);
      const auto expected =
          expectedYCbCr(primaries[i][0], primaries[i][1], primaries[i][2], c.bt709, c.fullRange);
      // Ten-bit samples are scaled down by 4 to compare against 8-bit code values; a tolerance of
      // 3 absorbs rounding and compression.
      const double scale = c.format == AV_PIX_FMT_YUV420P10LE ? 4 : 1;
      for (int plane = 0; plane < 3; ++plane) {
        EXPECT_NEAR(centreSample(frame, plane) / scale, expected[plane], 3) << "plane " << plane;
      }
    }
  }
}

TEST(Session, CropsToTheDisplayWindowExactly) {
  struct Case {
    const char* clip;
    AVPixelFormat format;
  };
  const Case cases[] = {{"h264_crop_420", AV_PIX_FMT_YUV420P},
                        {"h264_crop_444", AV_PIX_FMT_YUV444P},
                        {"h265_crop_422_main10", AV_PIX_FMT_YUV422P10LE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const std::vector<TaggedPicture> pictures = decodeAll(loadClip(c.clip));
    ASSERT_FALSE(pictures.empty());
    for (const TaggedPicture& tagged : pictures) {
      const AVFrame& frame = tagged.picture.frame();
      EXPECT_EQ(tagged.picture.width(), 160);
      EXPECT_EQ(tagged.picture.height(), 96);
      ASSERT_EQ(frame.format, c.format);
      // Lossless blue everywhere: a red column or row left over from the crop would differ.
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.format);
      // Widths are counted in bytes, and a 16-bit sample is compared byte by byte against the
      // first sample's two bytes through x % bytes.
      const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
      for (int plane = 0; plane < 3; ++plane) {
        const int w = (plane == 0 ? frame.width : frame.width >> desc->log2_chroma_w) * bytes;
        const int h = plane == 0 ? frame.height : frame.height >> desc->log2_chroma_h;
        const uint8_t* first = frame.data[plane];
        int differing = 0;
        for (int y = 0; y < h; ++y) {
          const uint8_t* row =
              frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
          for (int x = 0; x < w; ++x) differing += row[x] != first[x % bytes];
        }
        EXPECT_EQ(differing, 0) << "plane " << plane;
      }
    }
  }
}

TEST(Session, FlushStartsANewStreamAfterTheEnd) {
  const Clip clip = loadClip("h264_bframes");
  Session session(makeFormat(clip.codec, clip.paramSets));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<int64_t> tags;
    // Tags 100 and 101 tell the rounds apart, so a picture left over from the first round would
    // show up in the second.
    session.send(clip.accessUnits[0], 100 + round);
    while (auto picture = session.receive()) tags.push_back(picture->tag);
    session.sendEnd();
    while (auto picture = session.receive()) tags.push_back(picture->tag);
    EXPECT_EQ(tags, std::vector<int64_t>{100 + round});
    // After the end of stream the session takes no new units until it is flushed; the second round
    // checks that flushing makes it usable again.
    session.flush();
  }
}

TEST(Session, ReportsARefusedAccessUnitByTheCallThatFailed) {
  const Clip clip = loadClip("h265_rgb_640x360");
  Session session(makeFormat(clip.codec, clip.paramSets));
  Bytes unit = clip.accessUnits[1];
  // Cutting the second access unit in half leaves a unit the decoder rejects at send time, and the
  // error names the call and its status.
  unit.resize(unit.size() / 2);
  try {
    session.send(unit, 0);
    ADD_FAILURE() << "accepted";
  } catch (const JobError& e) {
    EXPECT_EQ(e.code(), ErrorCode::decode);
    EXPECT_EQ(e.message(), "avcodec_send_packet " + std::to_string(invalidData));
  }
}

// One size rule for both codecs, before any decoder exists: up to 8192 x 8192 luma samples in
// any shape, whatever the codec's own limits would let through (H.265 up to 16888 a side, H.264
// 1055 macroblocks).
TEST(MakeFormat, RefusesPicturesLargerThanTheLargestSize) {
  struct Case {
    const char* clip;
    unsigned width, height;
    bool accepted;
  };
  // The limit is 8192 * 8192 = 67108864 samples in any shape: 16384 x 4096 is exactly that many
  // and passes, while 8192 x 8208 = 67239936 is over it.
  const Case cases[] = {
      {"h264_rgb_640x360", 8192, 8192, true},    {"h265_rgb_640x360", 8192, 8192, true},
      {"h264_rgb_640x360", 16384, 4096, true},   {"h265_rgb_640x360", 16384, 4096, true},
      {"h264_rgb_640x360", 8192, 8208, false},   {"h265_rgb_640x360", 8192, 8208, false},
      {"h264_rgb_640x360", 16240, 16240, false}, {"h265_rgb_640x360", 16880, 16880, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const Clip clip = loadClip(c.clip);
    const std::vector<Bytes> sets = declaring(clip, c.width, c.height);
    if (c.accepted) {
      // Accepted sizes must also open a Session, not only pass makeFormat.
      EXPECT_NO_THROW(Session(makeFormat(clip.codec, sets)));
      continue;
    }
    try {
      makeFormat(clip.codec, sets);
      ADD_FAILURE() << "accepted";
    } catch (const LimitError& e) {
      EXPECT_EQ(e.code(), ErrorCode::decode);
      EXPECT_EQ(e.message(), "pictures of " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + " over the 67108864-sample limit");
    }
  }
}

// Sets that pass the bitstream check but that the decoder itself refuses when it opens are bad
// parameter sets like any other: here chroma deeper than luma, which H.265 allows and
// libavcodec does not decode.
// AV1 sequence headers (the job's, or one sent in band) and VP9 frames state their pictures' size
// themselves: past the largest size, nothing is decoded.
TEST(Session, AV1AndVP9PicturesLargerThanTheLargestSizeAreRefused) {
  struct Case {
    unsigned width, height;
    bool accepted;
  };
  const Case cases[] = {
      {8192, 8192, true}, {16384, 4096, true}, {8192, 8208, false}, {16384, 16384, false}};
  const Clip av1 = loadClip("av1_420");
  const Clip vp9 = loadClip("vp9_420");
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    SCOPED_TRACE(size);
    const std::string refusal = "pictures of " + size + " over the 67108864-sample limit";
    const Bytes header = testing_support::av1SequenceHeader(c.width, c.height);
    Bytes inBand = header;
    inBand.insert(inBand.end(), av1.accessUnits[0].begin(), av1.accessUnits[0].end());
    const Bytes vp9Frame =
        testing_support::vp9KeyFrameOfSize(vp9.accessUnits[0], c.width, c.height);
    // The same size goes in three ways: in the job's AV1 header, in an AV1 header sent in band
    // ahead of the first unit, and in a VP9 key frame whose size is rewritten.
    const std::vector<std::function<void()>> attempts = {
        [&] { Session session(makeFormat(Codec::av1, std::vector<Bytes>{header})); },
        [&] { Session(makeFormat(Codec::av1, av1.paramSets)).send(inBand, 0); },
        [&] { Session(makeFormat(Codec::vp9, {})).send(vp9Frame, 0); },
    };
    for (size_t k = 0; k < attempts.size(); ++k) {
      try {
        attempts[k]();
        EXPECT_TRUE(c.accepted) << "attempt " << k << " accepted";
      } catch (const LimitError& e) {
        EXPECT_FALSE(c.accepted) << "attempt " << k << ": " << e.message();
        EXPECT_EQ(e, JobError(ErrorCode::decode, refusal)) << "attempt " << k;
      } catch (const JobError& e) {
        // An accepted size may still be a stream the decoder cannot use (a sequence header
        // that does not match the frames): never the limit's refusal.
        EXPECT_TRUE(c.accepted) << "attempt " << k << ": " << e.message();
      }
    }
  }
}

TEST(Session, ParameterSetsTheDecoderRefusesAreBadParameterSets) {
  Clip clip = loadClip("h265_rgb_640x360");
  Bytes& sps = clip.paramSets[testing_support::spsIndex(clip.codec)];
  // Only the chroma depth is changed, which leaves a set that passes makeFormat's own checks, so
  // the refusal has to come from opening the decoder.
  sps = testing_support::editSps(clip.codec, sps, SpsEdit::chromaDepth(10));
  try {
    Session session(makeFormat(clip.codec, clip.paramSets));
    ADD_FAILURE() << "accepted";
  } catch (const JobError& e) {
    EXPECT_EQ(e.code(), ErrorCode::decode);
    EXPECT_EQ(e.message(), "bad parameter sets (status " + std::to_string(invalidData) + ")");
  }
}

// Runs `body` with standard error redirected to a file; returns what was written there.
template <typename Body>
std::string captureStderr(Body body) {
  // Flushing first keeps text already buffered for standard error from being written into the
  // sink.
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  // The original descriptor is kept in a duplicate so that it can be restored after body runs.
  const int saved = ::dup(2);
  ::dup2(::fileno(sink), 2);
  body();
  // Flushes before restoring, so anything the body left in the buffer is counted as written to the
  // sink.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The sink's position after writing is its length; rewinding before reading gives back the whole
  // text.
  std::string text(static_cast<size_t>(std::ftell(sink)), '\0');
  std::rewind(sink);
  text.resize(std::fread(text.data(), 1, text.size(), sink));
  std::fclose(sink);
  return text;
}

TEST(Session, FFmpegWritesNothingToStandardError) {
  const std::string written = captureStderr([] {
    Clip clip = loadClip("h264_rgb_640x360");
    Session session(makeFormat(clip.codec, clip.paramSets));
    Bytes unit = clip.accessUnits[1];
    // Overwriting the second half with one repeated byte gives a unit that the decoder refuses and
    // might otherwise report on standard error.
    std::fill(unit.begin() + unit.size() / 2, unit.end(), 0x55);
    EXPECT_THROW(session.send(unit, 0), JobError);
    // A three-byte first set makes makeFormat fail as well, so both failure paths run while
    // standard error is captured.
    clip.paramSets[0].resize(3);
    EXPECT_THROW(makeFormat(clip.codec, clip.paramSets), JobError);
  });
  EXPECT_EQ(written, "");
}

}  // namespace
}  // namespace mosaickit
