#include "write/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace sprites {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordHeader = "gridwright-sprites output record 1\n";

std::string systemError(const std::string& what, const fs::path& path, int error) {
  // The category's message, unlike strerror, may be asked from several threads at once.
  return "cannot " + what + " " + path.string() + ": " + std::generic_category().message(error);
}

// ".NAME" + suffix, built by appending: GCC 12 at -O3 sees a false overlap in chained operator+.
std::string hidden(const std::string& name, std::string_view suffix) {
  std::string out = ".";
  out += name;
  out += suffix;
  return out;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The plain file at `path` as the record would describe it; nothing for a link, a folder or a
// missing file.
std::optional<OwnedFile> describe(const fs::path& path, std::string name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OwnedFile{std::move(name), static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The names a run writes: "sheet-" and digits ".jpg", and the tracks.
bool isOutputName(std::string_view name) {
  constexpr std::string_view kSheet = "sheet-", kJpeg = ".jpg";
  if (name.starts_with(kSheet) && name.ends_with(kJpeg) &&
      name.size() > kSheet.size() + kJpeg.size()) {
    const std::string_view digits = name.substr(kSheet.size(), name.size() - kSheet.size() - 4);
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return name == "thumbnails.vtt" || name == "thumbnails.m3u8" || name == "thumbnails.mpd" ||
         name == "thumbnails.bif";
}

bool isWorkName(std::string_view name) {
  return isPlainName(name) && name.starts_with(kWorkPrefix) &&
         name.size() > std::string_view(kWorkPrefix).size();
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A new file for writing at `path`, or, when something is there already (a temporary file an
// interrupted run left, or anyone's), at `path` + ".1", ".2", ...: never through a link, never
// over anything. Returns the descriptor and the path it got.
std::pair<int, fs::path> createPartial(const fs::path& path) {
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const fs::path name =
        attempt == 0 ? path : fs::path(path.string() + "." + std::to_string(attempt));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return {fd, name};
    if (errno != EEXIST) throw OutputError(systemError("write", name, errno));
  }
  throw OutputError(systemError("write", path, EEXIST));
}

// Writes `bytes` to a new temporary file beside `path` (see createPartial); returns its path.
fs::path writeWhole(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  const auto [fd, written] = createPartial(path);
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(written.c_str());
      throw OutputError(systemError("write", written, error));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(written.c_str());
    throw OutputError(systemError("write", written, error));
  }
  return written;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename Int>
bool readNumber(std::string_view& line, Int& value) {
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (error != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()) + 1);
  return true;
}

}  // namespace

std::string recordText(const Record& record) {
  std::string text(kRecordHeader);
  if (record.source) {
    std::string shape = record.source->shape;
    std::replace(shape.begin(), shape.end(), '\n', ' ');
    text += "source " + std::to_string(record.source->size) + " " +
            std::to_string(record.source->mtimeNanos) + " " + shape + "\n";
  }
  for (const OwnedFile& f : record.files) {
    text += std::to_string(f.size) + " " + std::to_string(f.mtimeNanos) + " " + f.name + "\n";
  }
  for (const std::string& name : record.work) text += "work " + name + "\n";
  return text;
}

std::optional<Record> parseRecord(std::string_view text) {
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  text.remove_prefix(kRecordHeader.size());
  Record record;
  constexpr std::string_view kSource = "source ";
  constexpr std::string_view kWork = "work ";
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) break;  // a cut-off last line says nothing
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline + 1);
    if (line.starts_with(kSource)) {
      line.remove_prefix(kSource.size());
      SourceStamp source;
      if (readNumber(line, source.size) && readNumber(line, source.mtimeNanos)) {
        source.shape = std::string(line);
        record.source = std::move(source);
      }
      continue;
    }
    if (line.starts_with(kWork)) {
      line.remove_prefix(kWork.size());
      if (isWorkName(line)) record.work.emplace_back(line);
      continue;
    }
    OwnedFile f;
    if (readNumber(line, f.size) && readNumber(line, f.mtimeNanos) && isPlainName(line) &&
        line != kRecordName) {
      f.name = std::string(line);
      record.files.push_back(std::move(f));
    }
  }
  return record;
}

std::optional<SourceStamp> stampOf(const fs::path& path, const std::string& shape) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SourceStamp{static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     shape};
}

bool isUpToDate(const fs::path& dir, const SourceStamp& source) {
  const fs::path path = dir / kRecordName;
  if (!describe(path, "")) return false;
  const std::optional<Record> record = parseRecord(readAll(path));
  if (!record || record->source != source || record->files.empty()) return false;
  return std::all_of(record->files.begin(), record->files.end(),
                     [&dir](const OwnedFile& f) { return describe(dir / f.name, f.name) == f; });
}

namespace {

// The file `path` leads to (links followed) and what it is; throws OutputError when there is
// none.
std::pair<fs::path, struct stat> targetOf(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(target.c_str(), &st) != 0) {
    throw OutputError(systemError("read", path, ec ? ec.value() : errno));
  }
  return {target, st};
}

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

void refuseUnlessManifestSized(const fs::path& path, mode_t mode, uint64_t size) {
  if (!S_ISREG(mode)) {
    throw OutputError(path.string() + " is " + kindOf(mode) + ", not a file to edit");
  }
  if (size > kMostManifestBytes) {
    throw OutputError(path.string() + " holds " + std::to_string(size) + " bytes, over the " +
                      std::to_string(kMostManifestBytes) + " a manifest may have");
  }
}

}  // namespace

std::string readManifest(const fs::path& path) {
  // Opened without waiting (a FIFO with no writer would block here for ever), then looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw OutputError(systemError("read", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw OutputError(systemError("read", path, error));
  }
  try {
    refuseUnlessManifestSized(path, st.st_mode, static_cast<uint64_t>(st.st_size));
  } catch (...) {
    ::close(fd);
    throw;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw OutputError(systemError("read", path, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMostManifestBytes) {  // it grew while it was read
      ::close(fd);
      refuseUnlessManifestSized(path, st.st_mode, text.size());
    }
  }
  ::close(fd);
  return text;
}

namespace {

// Whether the process's supplementary groups hold `group`.
bool isMemberOf(gid_t group) {
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0);
  return std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

}  // namespace

namespace {

// The file `path` leads to, when rewriteFile can replace it keeping what it is (checkReplaceable).
std::pair<fs::path, struct stat> replaceableTarget(const fs::path& path) {
  auto found = targetOf(path);
  const auto& [target, st] = found;
  refuseUnlessManifestSized(path, st.st_mode, static_cast<uint64_t>(st.st_size));
  if (st.st_nlink > 1) {
    throw OutputError(path.string() + " has " + std::to_string(st.st_nlink) +
                      " hard links; a new file in its place would part them");
  }
  if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) {
    throw OutputError(path.string() + " is not writable; the tool edits only files you may write");
  }
  // A file replaced keeps its owner and group only where the process may give them to the new
  // file: its own, or any for root.
  const bool ownUser = st.st_uid == ::geteuid();
  if ((!ownUser || st.st_gid != ::getegid()) && ::geteuid() != 0) {
    if (!ownUser || !isMemberOf(st.st_gid)) {
      throw OutputError(path.string() +
                        " belongs to another user or group, which a new file in its place would "
                        "not keep");
    }
  }
  return found;
}

}  // namespace

void checkReplaceable(const fs::path& path) {
  replaceableTarget(path);
}

void rewriteFile(const fs::path& path, std::string_view text) {
  const auto [target, st] = replaceableTarget(path);
  const fs::path partial = writeWhole(
      target.parent_path() / hidden(target.filename().string(), ".gridwright-sprites.partial"),
      text, st.st_mode & 07777);
  if (::chown(partial.c_str(), st.st_uid, st.st_gid) != 0 ||
      ::chmod(partial.c_str(), st.st_mode & 07777) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    throw OutputError(systemError("give the owner of " + path.string() + " to", partial, error));
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    throw OutputError(systemError("rename", partial, error));
  }
}

OutputFiles::OutputFiles(fs::path dir) : OutputFiles(std::move(dir), true) {}

OutputFiles::OutputFiles(fs::path dir, bool makeFolders) : dir_(std::move(dir)) {
  for (fs::path p = fs::absolute(dir_).lexically_normal(); makeFolders && !p.empty() && !present(p);
       p = p.parent_path()) {
    made_.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto p = made_.rbegin(); p != made_.rend(); ++p) {
    if (::mkdir(p->c_str(), 0755) != 0 && errno != EEXIST) {
      const int error = errno;
      made_.erase(made_.begin(), p.base());  // what exists now is ours to remove
      throw OutputError(systemError("make", *p, error));
    }
  }
  lock();
  const fs::path record = dir_ / kRecordName;
  if (!present(record)) return;
  if (!describe(record, "")) throw OutputError(record.string() + " is not a plain file");
  before_ = parseRecord(readAll(record));
  if (!before_) {
    throw OutputError(record.string() +
                      " was not written by gridwright-sprites; move it away or choose another "
                      "--output");
  }
  record_ = before_->files;
  removeEarlierWork(before_->work);
}

OutputFiles::~OutputFiles() {
  for (const Pending& p : pending_) ::unlink(p.partial.c_str());
  if (!work_.empty()) ::rmdir(work_.c_str());
  if (!committed_ && !work_.empty()) {
    // The record is ours to put back as it was: the lock kept every other run out meanwhile.
    try {
      if (before_) {
        writeRecord(*before_);
      } else {
        ::unlink((dir_ / kRecordName).c_str());
      }
    } catch (const OutputError&) {
      // It names a work folder that is gone: the next run finds nothing to remove there.
    }
  }
  if (committed_) return;
  for (const fs::path& folder : made_) ::rmdir(folder.c_str());  // only while empty
}

OutputFiles::Descriptor::~Descriptor() {
  if (fd >= 0) ::close(fd);
}

// An advisory lock on the folder itself, held as long as its descriptor is open: the kernel lets
// it go when the run ends, however it ends.
void OutputFiles::lock() {
  lock_.fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_.fd < 0) throw OutputError(systemError("open", dir_, errno));
  if (::flock(lock_.fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) throw OutputError("another run is writing " + dir_.string());
    throw OutputError(systemError("lock", dir_, error));
  }
}

// The work folders the record names are those of runs that ended before they finished: the
// files a run writes there (plain files under the names of a run's outputs; nothing is
// followed) go, and then each folder, if nothing else is in it.
void OutputFiles::removeEarlierWork(const std::vector<std::string>& work) const {
  for (const std::string& name : work) {
    const fs::path folder = dir_ / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (isOutputName(it->path().filename().string()) && describe(it->path(), "")) {
        ::unlink(it->path().c_str());
      }
    }
    ::rmdir(folder.c_str());
  }
}

// The record names the work folder before the folder exists, so that whatever ends the run, the
// next one knows it for a run's own.
void OutputFiles::startWork() {
  std::random_device random;
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kWorkPrefix;
    for (int i = 0; i < 8; ++i) name += kLetters[random() % kLetters.size()];
    if (present(dir_ / name)) continue;
    Record record = before_.value_or(Record{});
    record.work = {name};
    writeRecord(record);
    if (::mkdir((dir_ / name).c_str(), 0700) == 0) {
      work_ = dir_ / name;
      return;
    }
    if (errno != EEXIST) throw OutputError(systemError("make", dir_ / name, errno));
  }
  throw OutputError(systemError("make", dir_ / kWorkPrefix, EEXIST));
}

bool OutputFiles::owned(const std::string& name) const {
  const std::optional<OwnedFile> now = describe(dir_ / name, name);
  return now && std::find(record_.begin(), record_.end(), *now) != record_.end();
}

void OutputFiles::claim(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (present(dir_ / name) && !owned(name)) {
      throw OutputError((dir_ / name).string() +
                        " is not a file that gridwright-sprites wrote (or it was changed since); "
                        "move it away or choose another --output");
    }
  }
}

void OutputFiles::write(const std::string& name, std::string_view bytes) {
  claim({name});
  if (work_.empty()) startWork();
  pending_.push_back({name, writeWhole(work_ / name, bytes)});
  names_.push_back(name);
}

void OutputFiles::commit(const std::optional<SourceStamp>& source) {
  std::vector<OwnedFile> written;
  for (const Pending& p : pending_) {
    claim({p.name});  // nobody put a file there while we worked
    std::optional<OwnedFile> f = describe(p.partial, p.name);
    if (!f) throw OutputError(systemError("read", p.partial, ENOENT));
    written.push_back(std::move(*f));
  }
  // The record names the new files (a rename keeps size and time) and the earlier ones
  // before anything moves, so that whatever stops the run midway, every file of ours stays
  // known as ours.
  std::vector<OwnedFile> both = written;
  for (const OwnedFile& f : record_) {
    if (describe(dir_ / f.name, f.name) == f) both.push_back(f);
  }
  const std::string work = work_.filename().string();
  writeRecord({source, both, work.empty() ? std::vector<std::string>{} : std::vector{work}});
  for (const Pending& p : pending_) {
    if (::rename(p.partial.c_str(), (dir_ / p.name).c_str()) != 0) {
      throw OutputError(systemError("rename", p.partial, errno));
    }
  }
  pending_.clear();
  committed_ = true;
  if (!work_.empty() && ::rmdir(work_.c_str()) == 0) work_.clear();
  removeStale(written);
  try {
    writeRecord({source, written, work_.empty() ? std::vector<std::string>{} : std::vector{work}});
  } catch (const OutputError&) {
    // The record written before still names every file there is; it only names more.
  }
}

void OutputFiles::writeRecord(const Record& record) const {
  const fs::path partial =
      writeWhole(dir_ / (std::string(kRecordName) + ".partial"), recordText(record));
  if (::rename(partial.c_str(), (dir_ / kRecordName).c_str()) != 0) {
    const int error = errno;
    ::unlink(partial.c_str());
    throw OutputError(systemError("rename", partial, error));
  }
}

std::vector<std::string> removeOutputs(const fs::path& dir) {
  if (!present(dir / kRecordName)) return {};
  try {
    OutputFiles files(dir, false);
    if (!files.before_) return {};  // removed meanwhile, by whoever removes the folder
    return files.removeOwned();
  } catch (const OutputError&) {
    if (!present(dir)) return {};
    throw;
  }
}

// The record goes last, so that a removal stopped midway leaves every file it did not remove
// still known as the tool's.
std::vector<std::string> OutputFiles::removeOwned() {
  std::vector<std::string> removed;
  for (const OwnedFile& f : record_) {
    if (describe(dir_ / f.name, f.name) == f && ::unlink((dir_ / f.name).c_str()) == 0) {
      removed.push_back(f.name);
    }
  }
  if (::unlink((dir_ / kRecordName).c_str()) != 0 && errno != ENOENT) {
    throw OutputError(systemError("remove", dir_ / kRecordName, errno));
  }
  ::rmdir(dir_.c_str());  // only while empty
  return removed;
}

void OutputFiles::removeStale(const std::vector<OwnedFile>& written) const {
  for (const OwnedFile& earlier : record_) {
    const bool rewritten = std::any_of(written.begin(), written.end(),
                                       [&](const OwnedFile& f) { return f.name == earlier.name; });
    const std::optional<OwnedFile> now = describe(dir_ / earlier.name, earlier.name);
    if (!rewritten && now && *now == earlier) ::unlink((dir_ / earlier.name).c_str());
  }
}

}  // namespace sprites
