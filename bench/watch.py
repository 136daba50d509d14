#!/usr/bin/env python3
"""gridwright-sprites --watch (bench/README.md, "Keeping a library current").

Run by hand, from the repository: python3 bench/watch.py [ROUNDS]   (default 3)

  latency  a 30 s 720p clip (H.264, a keyframe every 10 s) written into a watched folder as a
           recorder writes a segment: 12 parts, 0.25 s apart, each appended and the file closed;
           the default settle time (5 s). The time from the moment it settled (its last close
           + 5 s) to its line on the watch's output.
  burst    50 clips of 10 s of 720p moved into the watched folder at once (a rename each): the
           time from the first rename to the 50th line, against one batch run over the same 50
           files into a fresh folder.
  idle     the watch's processor time over 60 s with nothing changing (its daemon has ended).
  memory   the watch's resident size (VmRSS, and its peak VmHWM) watching a tree of 10,000
           folders (100 x 100) once its first pass is over.

Clips are made once into bench/fixtures/watch; everything else in a temporary folder there.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "build/tools/sprites/gridwright-sprites")
FIXTURES = os.path.join(ROOT, "bench/fixtures/watch")


def clip(name, seconds):
    path = os.path.join(FIXTURES, name)
    if not os.path.exists(path):
        os.makedirs(FIXTURES, exist_ok=True)
        subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f",
                        "lavfi", "-i", f"testsrc2=s=1280x720:r=25:d={seconds}", "-c:v", "libx264",
                        "-preset", "ultrafast", "-g", "250", path + ".tmp.mp4"], check=True)
        os.rename(path + ".tmp.mp4", path)
    return path


class Watch:
    """gridwright-sprites --watch --json ARGS, its lines read with the time each came."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([TOOL, "--watch", "--json", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = []  # (time, line)
        self.partial = b""

    def wait_for(self, piece, count=1, timeout=600):
        deadline = time.monotonic() + timeout
        while sum(piece in line for _, line in self.lines) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {count} lines with {piece!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 65536)
                if not data:
                    raise RuntimeError("the watch ended")
                now = time.monotonic()
                self.partial += data
                *whole, self.partial = self.partial.split(b"\n")
                self.lines += [(now, line.decode()) for line in whole]
        return [t for t, line in self.lines if piece in line][count - 1]

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def memory(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            status = dict(line.split(":", 1) for line in f)
        return status["VmRSS"].strip(), status["VmHWM"].strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def latency(work):
    source = open(clip("clip30.mp4", 30), "rb").read()
    lib = os.path.join(work, "latency")
    os.makedirs(lib)
    watch = Watch(lib, "-o", os.path.join(work, "latency-out"))
    watch.wait_for('"totals"')
    target = os.path.join(lib, "segment.mp4")
    parts = 12
    step = len(source) // parts + 1
    for k in range(parts):
        with open(target, "ab") as f:
            f.write(source[k * step:(k + 1) * step])
        closed = time.monotonic()
        time.sleep(0.25)
    done = watch.wait_for('"status": "done"')
    watch.stop()
    return done - (closed + 5)


def burst(work, count=50):
    source = clip("clip10.mp4", 10)
    staging = os.path.join(work, "staging")
    os.makedirs(staging)
    names = [f"episode {k:02}.mp4" for k in range(count)]
    for name in names:
        shutil.copyfile(source, os.path.join(staging, name))
    start = time.monotonic()
    subprocess.run([TOOL, staging, "-o", os.path.join(work, "batch-out"), "-q"], check=True)
    batch = time.monotonic() - start

    lib = os.path.join(work, "burst")
    os.makedirs(lib)
    watch = Watch(lib, "-o", os.path.join(work, "burst-out"))
    watch.wait_for('"totals"')
    start = time.monotonic()
    for name in names:
        os.rename(os.path.join(staging, name), os.path.join(lib, name))
    done = watch.wait_for('"status": "done"', count) - start
    watch.stop()
    return done, batch


def idle(work):
    lib = os.path.join(work, "idle")
    os.makedirs(lib)
    shutil.copyfile(clip("clip10.mp4", 10), os.path.join(lib, "a.mp4"))
    watch = Watch(lib, "--settle", "0", "--idle", "1")
    watch.wait_for('"status": "done"')
    time.sleep(2)  # the daemon ends after --idle
    before = watch.cpu_seconds()
    time.sleep(60)
    used = watch.cpu_seconds() - before
    watch.stop()
    return used / 60 * 100


def memory(work):
    lib = os.path.join(work, "tree")
    for a in range(100):
        for b in range(100):
            os.makedirs(os.path.join(lib, f"{a:02}", f"{b:02}"))
    watch = Watch(lib)
    watch.wait_for('"totals"')
    rss = watch.memory()
    watch.stop()
    return rss


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "gridwright",
                    "gridwright-sprites"], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(FIXTURES, exist_ok=True)
    lat, bursts = [], []
    for round_ in range(rounds):
        with tempfile.TemporaryDirectory(dir=FIXTURES) as work:
            lat.append(latency(work))
            bursts.append(burst(work))
        print(f"round {round_ + 1}: latency {lat[-1]:.2f} s after settling; burst of 50 "
              f"{bursts[-1][0]:.2f} s, batch {bursts[-1][1]:.2f} s "
              f"({bursts[-1][0] / bursts[-1][1]:.2f}x)")
    median = lambda xs: sorted(xs)[len(xs) // 2]
    print(f"median: latency {median(lat):.2f} s; burst {median([b[0] for b in bursts]):.2f} s, "
          f"batch {median([b[1] for b in bursts]):.2f} s, "
          f"ratio {median([b[0] / b[1] for b in bursts]):.2f}")
    with tempfile.TemporaryDirectory(dir=FIXTURES) as work:
        print(f"idle: {idle(work):.3f} % of a core over 60 s")
    with tempfile.TemporaryDirectory(dir=FIXTURES) as work:
        rss, peak = memory(work)
        print(f"memory watching 10,101 folders: VmRSS {rss}, VmHWM {peak}")


if __name__ == "__main__":
    main()
