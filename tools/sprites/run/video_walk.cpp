/*
 * Finds the videos a run works on and maps each to its output folder. findVideos takes every named
 * file and walks each folder through walkFolder and walkInto, which list a folder, take files
 * through takesFile, and recurse into subfolders after the listing; the results are sorted and
 * passed to add, which applies the shard, picks the output folder and marks a later file whose
 * folder an earlier one already claimed. videosAt answers the same questions for single paths a
 * watch reports, listing each folder once to find the first video per name. inShard is a fixed
 * 64-bit hash, so the split never depends on the rest of the tree.
 */
#include "run/video_walk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <string_view>
#include <system_error>

#include "write/output_files.h"

namespace sprites {

namespace fs = std::filesystem;

namespace {

// Lowercase and without the dot: hasVideoExtension lowercases a name's extension before looking it
// up here.
constexpr std::array<std::string_view, 16> kVideoExtensions = {
    "mp4", "m4v", "mov", "mkv",  "webm", "ts",   "m2ts", "mts",
    "avi", "ivf", "obu", "h264", "264",  "h265", "265",  "hevc"};

// A folder holding the tool's record as a regular file is one of its outputs; an error while
// checking counts as not.
bool isOutputFolder(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kRecordName, ec);
}

// Whether the link at `path` leads to a file inside `root` (both resolved).
bool staysInside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  // Compares element by element, so root /lib contains /lib/a/x.mp4 but not /library/x.mp4, which
  // a plain string prefix test would accept. Any resolution error counts as leading outside.
  const auto [end, unused] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return end == base.end();
}

fs::path withoutExtension(const std::string& relative) {
  // Example: "shows/a.mp4" becomes "shows/a".
  fs::path p(relative);
  return p.replace_extension();
}

// Whether the walk takes `entry`, a file below `root`: a plain file with a video extension, or a
// link to one that stays inside the root. Links to folders are never followed.
bool takesFile(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code kind;
  // is_directory and is_regular_file follow the link, so a link is judged by its target; a link to
  // a folder is refused even when it stays inside root.
  if (entry.is_symlink(kind) && (entry.is_directory(kind) || !staysInside(entry.path(), root))) {
    return false;
  }
  return entry.is_regular_file(kind) && hasVideoExtension(entry.path());
}

// Where a library run writes the thumbnails of the video at `path` (`relative` below its input).
fs::path libraryOutput(const fs::path& path, const std::string& relative,
                       const std::string& output) {
  // Example: with -o /out, shows/a.mp4 goes to /out/shows/a; without it, /lib/shows/a.mp4 goes to
  // /lib/shows/a-sprites.
  if (!output.empty()) return fs::path(output) / withoutExtension(relative);
  return path.parent_path() / (path.stem().string() + "-sprites");
}

// Adds the videos of `folder` and of the folders below it to `found` (relative to `root`). A
// folder that cannot be read is a problem of its own: the walk goes on with the others.
void walkInto(const fs::path& root, const fs::path& folder, std::vector<std::string>& found,
              std::vector<WalkProblem>& problems) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  std::vector<fs::path> below;
  // increment(ec) ends the loop at the first error; files found before it stay in found.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (isHidden(entry.path())) continue;
    std::error_code kind;
    // A link never counts as a folder here, so linked folders are never entered and no walk can
    // loop.
    if (!entry.is_symlink(kind) && entry.is_directory(kind)) {
      if (!isOutputFolder(entry.path())) below.push_back(entry.path());
    } else if (takesFile(entry, root)) {
      found.push_back(entry.path().lexically_relative(root).generic_string());
    }
  }
  if (ec) problems.push_back({folder.string(), ec.message()});
  // Subfolders are walked only after this folder's listing ends; the final order comes from the
  // sort in walkFolder.
  for (const fs::path& next : below) walkInto(root, next, found, problems);
}

// The videos below `root`, sorted by their relative paths.
std::vector<std::string> walkFolder(const fs::path& root, std::vector<WalkProblem>& problems) {
  std::vector<std::string> found;
  walkInto(root, root, found, problems);
  // directory_iterator gives no particular order, so the whole list is sorted by the bytes of the
  // relative paths.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

bool hasVideoExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  // Drops the leading dot; a dotfile such as .mp4 has no extension at all and is refused above.
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

fs::path outputFolderOf(const fs::path& root, const fs::path& path, const std::string& output) {
  return libraryOutput(path, path.lexically_relative(root).generic_string(), output);
}

bool isHidden(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

bool walksInto(const fs::path& folder) {
  return !isHidden(folder) && !isOutputFolder(folder);
}

std::vector<VideoFile> videosAt(const fs::path& root, const std::vector<fs::path>& paths,
                                const std::string& output, const std::optional<Shard>& shard) {
  // Each folder's videos by name without extension: the first of each in sorted order.
  std::map<fs::path, std::map<fs::path, std::string>> firstByStem;
  // Lists a folder once and keeps, for each stem, the first video in sorted path order, since
  // try_emplace ignores later ones. The returned reference stays valid because map nodes do not
  // move.
  auto firstOf = [&](const fs::path& folder) -> const std::map<fs::path, std::string>& {
    const auto [known, fresh] = firstByStem.try_emplace(folder);
    if (!fresh) return known->second;
    std::vector<fs::path> videos;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (!isHidden(it->path()) && takesFile(*it, root)) videos.push_back(it->path());
    }
    std::sort(videos.begin(), videos.end());
    for (const fs::path& video : videos) known->second.try_emplace(video.stem(), video.string());
    return known->second;
  };
  std::vector<VideoFile> files;
  for (const fs::path& path : paths) {
    if (isHidden(path)) continue;
    std::error_code ec;
    const fs::directory_entry entry(path, ec);
    // A path that is gone or cannot be read is left out without a problem entry.
    if (ec || !takesFile(entry, root)) continue;
    const std::string relative = path.lexically_relative(root).generic_string();
    if (shard && !inShard(relative, *shard)) continue;
    VideoFile file{path, relative, libraryOutput(path, relative, output), ""};
    const auto& first = firstOf(path.parent_path());
    // Only a path that sorts after the first of its stem shares: with a.mkv and a.mp4 beside each
    // other, a.mp4 gets sharesOutputWith a.mkv and a.mkv gets nothing.
    if (const auto it = first.find(path.stem()); it != first.end() && it->second < path.string()) {
      file.sharesOutputWith = it->second;
    }
    files.push_back(std::move(file));
  }
  return files;
}

bool inShard(const std::string& relative, const Shard& shard) {
  // FNV-1a: each byte is XORed in, then the hash is multiplied by the 64-bit FNV prime; unsigned
  // overflow wraps modulo 2^64, as the hash requires.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : relative) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Example with count 4: a path whose hash leaves remainder 1 falls in shard 1.
  return hash % static_cast<uint64_t>(shard.count) == static_cast<uint64_t>(shard.index);
}

VideoWalk findVideos(const std::vector<std::string>& inputs, const std::string& output,
                     const std::optional<Shard>& shard) {
  VideoWalk walk;
  std::error_code ec;
  // A single named file is not a library and gets the simpler output rule below.
  walk.library = inputs.size() > 1 || std::any_of(inputs.begin(), inputs.end(), [](auto& in) {
                   std::error_code e;
                   return fs::is_directory(in, e);
                 });
  std::map<std::string, std::string> byOutput;  // output folder -> the first file it is for
  auto add = [&](const fs::path& path, const std::string& relative) {
    if (shard && !inShard(relative, *shard)) return;
    fs::path out;
    if (!walk.library) {
      out = output.empty() ? path.parent_path() / (path.stem().string() + "-sprites")
                           : fs::path(output);
    } else {
      out = libraryOutput(path, relative, output);
    }
    // Keys are normalized, so out/a and out/./a count as one folder; the first file to claim a
    // folder is made, and each later one records that file's path.
    const auto [first, fresh] = byOutput.emplace(out.lexically_normal().string(), path.string());
    walk.files.push_back({path, relative, out, fresh ? "" : first->second});
  };
  for (const std::string& input : inputs) {
    // A named file is added whatever its extension; its file name serves as its relative path,
    // also for the shard.
    if (fs::is_directory(input, ec)) {
      for (const std::string& relative : walkFolder(input, walk.problems)) {
        add(fs::path(input) / relative, relative);
      }
    } else {
      add(input, fs::path(input).filename().string());
    }
  }
  return walk;
}

}  // namespace sprites
