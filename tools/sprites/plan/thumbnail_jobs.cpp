#include "plan/thumbnail_jobs.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "read/orientation.h"

namespace sprites {

namespace {

using mosaickit::Bytes;

// Job frames stay well under the daemon's 64 MiB limit.
constexpr size_t kJobBudget = 48u << 20;
// A job's levels, and so its reply's JPEGs, are at most 255.
constexpr size_t kMostLevels = 255;
// One-cell levels of a job cover at most a quarter of the largest canvas, so that their JPEGs
// beside a full sheet's stay well inside one reply frame.
constexpr size_t kMostImagePixels =
    static_cast<size_t>(mosaickit::Job::maxCanvasSide) * mosaickit::Job::maxCanvasSide / 4;

const char* codeName(mosaickit::ErrorCode code) {
  switch (code) {
    case mosaickit::ErrorCode::decode:
      return "decode";
    case mosaickit::ErrorCode::unsupported:
      return "unsupported";
    case mosaickit::ErrorCode::busy:
      return "busy";
    case mosaickit::ErrorCode::internalError:
      return "internal error";
    case mosaickit::ErrorCode::badRequest:
      return "bad request";
  }
  return "error";
}

}  // namespace

ThumbnailJobs::ThumbnailJobs(mosaickit::Client& client, const StreamInfo& info,
                             const SpritePlan& plan, int quality, bool images, PictureSinks sinks)
    : client_(client), info_(info), plan_(plan), quality_(quality), sinks_(std::move(sinks)) {
  std::map<size_t, size_t> seen;
  for (const Thumbnail& t : plan_.thumbnails) ordinal_.push_back(seen[t.keyframe]++);
  planBatches(images);
}

void ThumbnailJobs::planBatches(bool images) {
  const size_t cellPixels =
      static_cast<size_t>(plan_.layout.cellW) * static_cast<size_t>(plan_.layout.cellH);
  const size_t imagesPerJob =
      std::max<size_t>(1, kMostImagePixels / std::max<size_t>(cellPixels, 1));
  if (plan_.sheets.empty()) {
    // Images alone, as many to a job as a sheet of the grid would hold.
    const size_t perJob = std::min(
        {static_cast<size_t>(plan_.layout.columns) * static_cast<size_t>(plan_.layout.rows),
         kMostLevels, imagesPerJob});
    for (size_t first = 0; first < plan_.thumbnails.size(); first += perJob) {
      addBatch({std::nullopt, first, std::min(perJob, plan_.thumbnails.size() - first), {}});
    }
    return;
  }
  for (size_t s = 0; s < plan_.sheets.size(); ++s) {
    const Sheet& sheet = plan_.sheets[s];
    const size_t withSheet = images ? std::min({sheet.count, kMostLevels - 1, imagesPerJob}) : 0;
    addBatch({s, sheet.first, withSheet, {}});
    for (size_t done = withSheet; images && done < sheet.count;) {
      const size_t n = std::min({sheet.count - done, kMostLevels, imagesPerJob});
      addBatch({std::nullopt, sheet.first + done, n, {}});
      done += n;
    }
  }
}

// Adds `batch`, whose frames are the keyframes of its sheet's thumbnails (which hold its images'
// too), or else of its images'.
void ThumbnailJobs::addBatch(Batch batch) {
  const size_t first = batch.sheet ? plan_.sheets[*batch.sheet].first : batch.firstImage;
  const size_t count = batch.sheet ? plan_.sheets[*batch.sheet].count : batch.images;
  for (size_t i = first; i < first + count; ++i) {
    const size_t k = plan_.thumbnails[i].keyframe;
    if (std::find(batch.keyframes.begin(), batch.keyframes.end(), k) == batch.keyframes.end()) {
      batch.keyframes.push_back(k);
      ++usesLeft_[k];
    }
  }
  batches_.push_back(std::move(batch));
}

std::vector<bool> ThumbnailJobs::wanted() const {
  std::vector<bool> w(info_.keyframeTimes.size(), false);
  for (const Thumbnail& t : plan_.thumbnails) w[t.keyframe] = true;
  return w;
}

void ThumbnailJobs::add(size_t keyframe, Bytes unit) {
  if (!usesLeft_.count(keyframe)) return;
  runs_[keyframe].units.push_back(std::move(unit));
  submitReady();
}

void ThumbnailJobs::addRun(size_t keyframe, RunFrames run) {
  if (!usesLeft_.count(keyframe)) return;
  runs_[keyframe] = Run{std::move(run.units), std::move(run.shown)};
  submitReady();
}

void ThumbnailJobs::submitReady() {
  while (nextBatch_ < batches_.size() && ready(batches_[nextBatch_])) {
    submitBatch(nextBatch_++);
    collect(false);
  }
}

void ThumbnailJobs::finish() {
  if (nextBatch_ < batches_.size()) {
    throw JobFailure(info_.keyframeTimes.empty() ? "no keyframes"
                                                 : "a keyframe found on the first reading of the "
                                                   "file was missing on the second");
  }
  // Every run went to its last job, which took its frames: one held any longer is a count of
  // uses gone wrong, and memory the file's other runs would pile onto.
  if (!runs_.empty()) throw std::logic_error("thumbnail jobs: runs left after the last job");
  collect(true);
}

bool ThumbnailJobs::ready(const Batch& batch) const {
  return std::all_of(batch.keyframes.begin(), batch.keyframes.end(),
                     [this](size_t k) { return runs_.count(k) != 0; });
}

// A batch goes as one job when its frames fit one; else a sheet is made of parts, each the cells
// of as many of its thumbnails as one job carries the runs of, put together as they come back.
void ThumbnailJobs::submitBatch(size_t b) {
  const Batch& batch = batches_[b];
  size_t bytes = 0;
  for (size_t k : batch.keyframes) {
    for (const Bytes& unit : runs_.at(k).units) bytes += unit.size();
  }
  if (bytes <= kJobBudget || !plan_.exact) {
    inFlight_.push_back({{b}, client_.submit(jobFor(batch))});
    return;
  }
  // The thumbnails whose cells the parts make: the sheet's, or the batch's images.
  const size_t first = batch.sheet ? plan_.sheets[*batch.sheet].first : batch.firstImage;
  const size_t end = first + (batch.sheet ? plan_.sheets[*batch.sheet].count : batch.images);
  std::vector<std::pair<size_t, size_t>> parts;
  for (size_t from = first; from < end;) {
    size_t to = from, partBytes = 0;
    std::vector<size_t> keyframes;
    for (; to < end && to - from < kMostLevels; ++to) {
      const size_t k = plan_.thumbnails[to].keyframe;
      size_t more = 0;
      const bool fresh = std::find(keyframes.begin(), keyframes.end(), k) == keyframes.end();
      if (fresh) {
        for (const Bytes& unit : runs_.at(k).units) more += unit.size();
      }
      if (to > from && partBytes + more > kJobBudget) break;
      if (fresh) keyframes.push_back(k);
      partBytes += more;
    }
    parts.emplace_back(from, to);
    from = to;
  }
  // A run that two parts share is used once more than the batch counted it.
  for (size_t p = 1; p < parts.size(); ++p) {
    const size_t k = plan_.thumbnails[parts[p].first].keyframe;
    if (plan_.thumbnails[parts[p - 1].second - 1].keyframe == k) ++usesLeft_.at(k);
  }
  for (const auto& [from, to] : parts) {
    inFlight_.push_back({{b, false, from, to}, client_.submit(cellsJob(b, from, to))});
  }
}

// Where thumbnail i's frame stands in its keyframe's run.
size_t ThumbnailJobs::frameOf(size_t thumbnail) const {
  const Run& run = runs_.at(plan_.thumbnails[thumbnail].keyframe);
  return run.shown.empty() ? 0 : run.shown.at(ordinal_.at(thumbnail));
}

// The runs of `keyframes`, one after another, each one's first frame's place in `offsets`. The
// last job that needs a run takes its frames; earlier ones copy them.
std::vector<Bytes> ThumbnailJobs::framesOf(const std::vector<size_t>& keyframes,
                                           std::map<size_t, size_t>& offsets) {
  std::vector<Bytes> frames;
  for (size_t k : keyframes) {
    offsets[k] = frames.size();
    Run& run = runs_.at(k);
    const bool last = --usesLeft_.at(k) == 0;
    for (Bytes& unit : run.units) {
      if (last) {
        frames.push_back(std::move(unit));
      } else {
        frames.push_back(unit);
      }
    }
  }
  return frames;
}

// The sheet's level is laid out as the coded pictures stand: the shown sheet's cell (c, r) is
// the coded sheet's cell that the turn brings there.
// A job of the stream, cells of one thumbnail as coded (sides swapped for a turned video),
// without frames or levels.
mosaickit::Job ThumbnailJobs::emptyJob(int quality) const {
  const bool swapped = swapsSides(info_.orientation);
  mosaickit::Job job;
  job.codec = static_cast<uint8_t>(info_.codec);
  job.paramSets = info_.paramSets;
  job.fitW = job.cellW = swapped ? plan_.layout.cellH : plan_.layout.cellW;
  job.fitH = job.cellH = swapped ? plan_.layout.cellW : plan_.layout.cellH;
  job.quality = quality;
  return job;
}

mosaickit::Job ThumbnailJobs::jobFor(const Batch& batch) {
  const Orientation orientation = info_.orientation;
  const bool swapped = swapsSides(orientation);
  size_t bytes = 0;
  for (size_t k : batch.keyframes) {
    for (const Bytes& unit : runs_.at(k).units) bytes += unit.size();
  }
  if (bytes > kJobBudget) {
    throw JobFailure(describe(batch) + ": its " + std::to_string(batch.keyframes.size()) +
                     " keyframes take " + std::to_string(bytes >> 20) +
                     " MiB, more than one job carries (" + std::to_string(kJobBudget >> 20) +
                     " MiB); use a smaller --grid");
  }
  mosaickit::Job job = emptyJob(quality_);
  std::map<size_t, size_t> offsets;
  job.frames = framesOf(batch.keyframes, offsets);
  auto cellOf = [&](size_t thumbnail) {
    return static_cast<uint16_t>(offsets.at(plan_.thumbnails[thumbnail].keyframe) +
                                 frameOf(thumbnail));
  };
  if (batch.sheet) {
    const Sheet& sheet = plan_.sheets[*batch.sheet];
    const int codedColumns = swapped ? sheet.cellsH : sheet.cellsW;
    const int codedRows = swapped ? sheet.cellsW : sheet.cellsH;
    mosaickit::Level level{codedColumns, codedRows, {}};
    level.indices.assign(static_cast<size_t>(codedColumns) * static_cast<size_t>(codedRows),
                         mosaickit::blackCell);
    for (size_t i = 0; i < sheet.count; ++i) {
      const auto [column, row] = plan_.cellOf(sheet, i);
      const auto [x, y] = codedCell(orientation, column, row, codedColumns, codedRows);
      level.indices[static_cast<size_t>(y) * static_cast<size_t>(codedColumns) +
                    static_cast<size_t>(x)] = cellOf(sheet.first + i);
    }
    job.levels.push_back(std::move(level));
  }
  for (size_t i = batch.firstImage; i < batch.firstImage + batch.images; ++i) {
    job.levels.push_back({1, 1, {cellOf(i)}});
  }
  forgetUsedRuns(batch.keyframes);
  return job;
}

// Runs that no job still to submit needs.
void ThumbnailJobs::forgetUsedRuns(const std::vector<size_t>& keyframes) {
  for (size_t k : keyframes) {
    if (usesLeft_.at(k) == 0) runs_.erase(k);
  }
}

// One-cell levels of thumbnails [from, to) of a sheet made of parts, each the frame of its own
// thumbnail.
mosaickit::Job ThumbnailJobs::cellsJob(size_t b, size_t from, size_t to) {
  // A sheet's cells are encoded once more as the whole sheet: at the best quality the first time.
  mosaickit::Job job = emptyJob(batches_[b].sheet ? 2 : quality_);
  std::vector<size_t> keyframes;
  for (size_t i = from; i < to; ++i) {
    const size_t k = plan_.thumbnails[i].keyframe;
    if (std::find(keyframes.begin(), keyframes.end(), k) == keyframes.end()) {
      keyframes.push_back(k);
    }
  }
  std::map<size_t, size_t> offsets;
  job.frames = framesOf(keyframes, offsets);
  for (size_t i = from; i < to; ++i) {
    job.levels.push_back(
        {1, 1, {static_cast<uint16_t>(offsets.at(plan_.thumbnails[i].keyframe) + frameOf(i))}});
  }
  forgetUsedRuns(keyframes);
  return job;
}

std::string ThumbnailJobs::describe(const Batch& batch) const {
  if (batch.sheet) return plan_.sheets[*batch.sheet].name;
  return "thumbnails " + std::to_string(batch.firstImage + 1) + " to " +
         std::to_string(batch.firstImage + batch.images);
}

// Hands on the pictures of the jobs whose replies are in, in job order; with `all`, waits for
// every one.
void ThumbnailJobs::collect(bool all) {
  while (!inFlight_.empty()) {
    InFlight& front = inFlight_.front();
    if (!all && front.outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      return;
    }
    const Part part = front.part;
    const mosaickit::JobOutcome outcome = front.outcome.get();
    inFlight_.pop_front();
    if (const auto* error = std::get_if<mosaickit::JobError>(&outcome)) {
      throw JobFailure("gridwright could not make " + describe(batches_[part.batch]) + " (" +
                       codeName(error->code()) + ": " + error->message() + ")");
    }
    const auto& result = std::get<mosaickit::JobResult>(outcome);
    take(part, result);
    ++totals_.jobs;
    totals_.decodeMicros += result.decodeMicros;
    totals_.encodeMicros += result.encodeMicros;
    totals_.cpuMicros += result.cpuMicros;
    sinks_.progress(thumbnailsDone_, sheetsDone_);
  }
}

void ThumbnailJobs::take(const Part& part, const mosaickit::JobResult& result) {
  const Batch& batch = batches_[part.batch];
  if (part.whole) {
    size_t level = 0;
    if (batch.sheet) {
      sinks_.sheet(*batch.sheet, orientJpeg(result.jpegs.at(level++), info_.orientation));
      thumbnailsDone_ += plan_.sheets[*batch.sheet].count;
      ++sheetsDone_;
    }
    for (size_t i = 0; i < batch.images; ++i) {
      sinks_.image(batch.firstImage + i, orientJpeg(result.jpegs.at(level++), info_.orientation));
    }
    if (plan_.sheets.empty()) thumbnailsDone_ += batch.images;
    return;
  }
  if (!batch.sheet) {  // a part of the images alone
    for (size_t i = part.cellsFrom; i < part.cellsTo; ++i) {
      sinks_.image(i, orientJpeg(result.jpegs.at(i - part.cellsFrom), info_.orientation));
    }
    if (plan_.sheets.empty()) thumbnailsDone_ += part.cellsTo - part.cellsFrom;
    return;
  }
  // A part of a sheet: its cells go into the sheet, in the coded orientation as the daemon lays
  // its own sheets, and stand for the batch's images too.
  const Sheet& sheet = plan_.sheets[*batch.sheet];
  const bool swapped = swapsSides(info_.orientation);
  const int codedColumns = swapped ? sheet.cellsH : sheet.cellsW;
  const int codedRows = swapped ? sheet.cellsW : sheet.cellsH;
  if (part.cellsFrom == sheet.first) {
    canvas_ = std::make_unique<SheetCanvas>(codedColumns, codedRows,
                                            swapped ? plan_.layout.cellH : plan_.layout.cellW,
                                            swapped ? plan_.layout.cellW : plan_.layout.cellH);
  }
  for (size_t i = part.cellsFrom; i < part.cellsTo; ++i) {
    const Bytes& cell = result.jpegs.at(i - part.cellsFrom);
    const auto [column, row] = plan_.cellOf(sheet, i - sheet.first);
    const auto [x, y] = codedCell(info_.orientation, column, row, codedColumns, codedRows);
    canvas_->paste(x, y, cell);
    if (i >= batch.firstImage && i < batch.firstImage + batch.images) {
      sinks_.image(i, orientJpeg(cell, info_.orientation));
    }
    ++thumbnailsDone_;
  }
  if (part.cellsTo == sheet.first + sheet.count) {
    sinks_.sheet(*batch.sheet, orientJpeg(canvas_->encode(quality_), info_.orientation));
    canvas_.reset();
    ++sheetsDone_;
  }
}

}  // namespace sprites
