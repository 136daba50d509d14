// A watching run of gridwright-sprites (--watch): the first pass over the input folders, then,
// until SIGINT or SIGTERM, the thumbnails of every video that appears or changes under them and
// the removal of those of videos deleted or moved away, with the options, output folders and
// records of a batch run.
//
// Folder events come from FolderWatch; written files wait in SettlingFiles until they settle;
// files are made a few side by side on a WorkQueue, in the order they settled (sorted within a
// burst); rescans walk the folders for what gave no event (a network file system, an overflowed
// event queue, folders past the kernel's watch limit), checking each video against its record
// by its size and time alone. A rescan never removes anything: a video missing from it may be on
// a share that is not mounted. The daemon is started when there is work and closed after
// --idle seconds without any, so that an idle watch holds no decoders.
//
// Main thread only, after catchInterrupts(true). Returns only when it cannot watch (status 1,
// with its line on standard error); an interrupt ends the program by its signal once the files
// at work have stopped as cleanly as a batch run's.

#ifndef GRIDWRIGHT_TOOLS_LIBRARY_WATCH_H_
#define GRIDWRIGHT_TOOLS_LIBRARY_WATCH_H_

#include <functional>

#include "run/daemon_lease.h"
#include "run/file_queue.h"
#include "run/options.h"
#include "run/video_walk.h"

namespace sprites {

// Makes one file's thumbnails as a batch run does (skipping it when it is up to date); called on
// the watch's worker threads. `firstPass` is true for the files of the first walk, which --force
// makes again; later ones are made only when they changed.
using MakeFile = std::function<FileReport(const VideoFile& file, bool firstPass)>;

int watchLibrary(const Options& o, DaemonLease& daemon, const MakeFile& make);

}  // namespace sprites

#endif  // GRIDWRIGHT_TOOLS_LIBRARY_WATCH_H_
