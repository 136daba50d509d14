// The output folder of gridwright-sprites and what a run owns in it.
//
// Files are written in a work folder of the run's own inside the output folder
// (".gridwright-sprites.work-XXXXXX") and renamed into place together once everything has
// succeeded, so that a failed run never leaves a file that looks complete. The record names the
// work folder before anything is written into it: a run that was killed leaves a folder that the
// next run can prove is a run's own, and removes. A run holds a lock on the folder (flock) from
// the start to its end, so two runs never write one folder at once. The folder keeps a record of
// the files that runs wrote there (`.gridwright-sprites`: each file's name, size and modification
// time as they were renamed into place; no inode, so that a folder copied with its times kept
// stays the tool's). A file counts as the tool's own only while
// the record names it and it is still that plain file, unchanged. A run overwrites only its own
// files and, once its files are in place, removes those of an earlier run that it no longer
// writes; everything else in the folder is left as it is, and a name that the run would write
// but that holds somebody else's file makes the run fail before it writes anything.
//
// One thread per OutputFiles (runs of several files use one each, on their own threads; their
// folders differ). Errors: OutputError, whose what() is one line naming the file and, for a
// failed system call, the system's reason.

#ifndef GRIDWRIGHT_TOOLS_OUTPUT_FILES_H_
#define GRIDWRIGHT_TOOLS_OUTPUT_FILES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sprites {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file as the record knows it.
struct OwnedFile {
  std::string name;  // a plain file name inside the folder
  uint64_t size = 0;
  int64_t mtimeNanos = 0;

  friend bool operator==(const OwnedFile&, const OwnedFile&) = default;
};

// The video a folder's files were made from, as it was when they were made, and the options
// that shaped them (outputShape): what tells a later run that the folder is up to date.
struct SourceStamp {
  uint64_t size = 0;
  int64_t mtimeNanos = 0;
  std::string shape;  // one line

  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// The stamp of the file at `path` with `shape`; nothing when it cannot be read.
std::optional<SourceStamp> stampOf(const std::filesystem::path& path, const std::string& shape);

struct Record {
  std::optional<SourceStamp> source;
  std::vector<OwnedFile> files;
  // Work folders of runs that had not finished when the record was written: names that begin
  // with kWorkPrefix.
  std::vector<std::string> work;

  friend bool operator==(const Record&, const Record&) = default;
};

// The record's text, and its reading: entries whose name is not a plain file name (a path, ".",
// "..", a work folder's name without kWorkPrefix) are dropped; nothing when the text is not a
// record at all.
std::string recordText(const Record& record);
std::optional<Record> parseRecord(std::string_view text);

// True when the folder's record says it was made from `source` and every file it names is
// there, unchanged. Reads the record and looks at the files; opens nothing else.
bool isUpToDate(const std::filesystem::path& dir, const SourceStamp& source);

// The record's file name inside the folder, and how its runs' work folders' names begin.
inline constexpr const char* kRecordName = ".gridwright-sprites";
inline constexpr const char* kWorkPrefix = ".gridwright-sprites.work-";

// The most a manifest of the user's may hold: one of a few MiB is already very large.
inline constexpr uint64_t kMostManifestBytes = 16u << 20;

// The text of a file of the user's that they asked the tool to edit (an HLS master playlist, an
// MPD). Only a regular file of at most kMostManifestBytes is read: a FIFO, a folder or a device
// is refused without waiting on it. A link is followed. Throws OutputError naming the path and
// the reason.
std::string readManifest(const std::filesystem::path& path);

// Throws OutputError, naming the path and the reason, unless rewriteFile can replace the file
// keeping what it is: a regular file with one link, which the user may write (a write permission
// bit set, and the process allowed to write it), whose owner and group the new file can take.
void checkReplaceable(const std::filesystem::path& path);

// Replaces a file of the user's, which they asked the tool to edit, in one rename: a reader sees
// the old or the new text, never a part. A link is followed: the file it names is replaced. The
// new file keeps the old one's mode, owner and group; a file that cannot be replaced so
// (checkReplaceable) is left as it is. Throws OutputError.
void rewriteFile(const std::filesystem::path& path, std::string_view text);

// For a video that is gone: removes what runs wrote in `dir` by its record (the files it names
// that are still as they were, and the work folders of runs that did not finish), then the
// record, then `dir` itself if nothing else is in it. Anything else there stays. Returns the
// names removed; none when `dir` holds no record. Throws OutputError as OutputFiles does
// ("another run is writing DIR", a record that is not the tool's).
std::vector<std::string> removeOutputs(const std::filesystem::path& dir);

class OutputFiles {
 public:
  // Makes `dir` and whatever folders above it are missing, takes the folder's lock (throws
  // OutputError "another run is writing DIR" when another run holds it), reads its record and
  // removes the work folders of earlier runs that it names. The folders it made are removed
  // again (when still empty) if the run does not commit.
  explicit OutputFiles(std::filesystem::path dir);
  // Removes whatever was written and not committed, the work folder, and the folders the
  // constructor made; the record is as it was before the run. Releases the lock.
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Throws OutputError unless every name is free to write: absent, or a file of the tool's own.
  void claim(const std::vector<std::string>& names) const;

  // Writes `bytes` as NAME in the run's work folder, made (and named in the record) at the first
  // write. REQUIRES: NAME is a plain file name, written once per run.
  void write(const std::string& name, std::string_view bytes);

  // Puts every file in place under its final name, in the order written, then removes the files
  // of earlier runs that this one did not write, and records what this run wrote and, if given,
  // what it was made from.
  void commit(const std::optional<SourceStamp>& source = std::nullopt);

  // The names written, in order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  friend std::vector<std::string> removeOutputs(const std::filesystem::path& dir);

  // With `makeFolders` false, a folder that is missing is an OutputError.
  OutputFiles(std::filesystem::path dir, bool makeFolders);

  struct Pending {
    std::string name;
    std::filesystem::path partial;
  };

  bool owned(const std::string& name) const;
  void lock();
  void removeEarlierWork(const std::vector<std::string>& work) const;
  void startWork();
  void writeRecord(const Record& record) const;
  void removeStale(const std::vector<OwnedFile>& earlier) const;
  std::vector<std::string> removeOwned();

  std::filesystem::path dir_;
  std::vector<std::filesystem::path> made_;  // folders the constructor made, deepest first
  // The folder, open and locked; closed (and so unlocked) however the object ends, a constructor
  // that throws included.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
  };
  Descriptor lock_;
  std::optional<Record> before_;   // the record as the run found it, if there was one
  std::vector<OwnedFile> record_;  // its files
  std::filesystem::path work_;     // the run's work folder, once made
  std::vector<Pending> pending_;
  std::vector<std::string> names_;
  bool committed_ = false;
};

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_OUTPUT_FILES_H_
