#!/usr/bin/env bash
# What the README's two commands download on a fresh Debian 12 machine: the packages that
# scripts/demo.sh installs (GRIDWRIGHT_PACKAGES), and those that scripts/test.sh adds
# (GRIDWRIGHT_TEST_PACKAGES and the sanitizer runtimes; the npm players come on top), as apt
# would fetch them with --no-install-recommends. "Fresh" is a debian:12 image: the packages of
# priority required, and apt. Read from apt's own index (apt-get update first); nothing is
# installed or downloaded. Run by hand: bash bench/install_sizes.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The status file of a machine holding only those packages and what they depend on, cut from
# this machine's.
/usr/bin/python3 - /var/lib/dpkg/status >"$work/status" <<'PY'
import re, sys
stanzas = {}
for text in open(sys.argv[1]).read().strip().split("\n\n"):
    name = re.search(r"^Package: (\S+)", text, re.M).group(1)
    if "install ok installed" in text:
        stanzas[name] = text
def depends(text):
    names = []
    for field in re.findall(r"^(?:Pre-)?Depends: (.*)$", text, re.M):
        for alternatives in field.split(","):
            for choice in alternatives.split("|"):
                name = choice.strip().split(" ")[0].split(":")[0]
                if name in stanzas:
                    names.append(name)
                    break
    return names
kept = {n for n, t in stanzas.items()
        if re.search(r"^(Priority: required|Essential: yes)$", t, re.M) or n == "apt"}
todo = list(kept)
while todo:
    for name in depends(stanzas[todo.pop()]):
        if name not in kept:
            kept.add(name)
            todo.append(name)
print("\n\n".join(stanzas[n] for n in sorted(kept)) + "\n")
PY
fetched() {  # the packages and bytes apt would fetch to install "$@" on that machine
  mkdir -p "$work/archives/partial"  # empty: apt names every package, cached or not
  apt-get -qq -o Dir::State::status="$work/status" -o Dir::Cache::archives="$work/archives" \
    -o Debug::NoLocking=1 \
    --no-install-recommends --print-uris install "$@" |
    awk '{ n++; bytes += $3 } END { printf "%d packages, %.1f MB\n", n, bytes / 1e6 }'
}
echo "demo (build, run, ffmpeg): $(fetched "${GRIDWRIGHT_PACKAGES[@]}")"
echo "demo and tests together:   $(fetched "${GRIDWRIGHT_PACKAGES[@]}" \
  "${GRIDWRIGHT_TEST_PACKAGES[@]}" libasan8 libubsan1 libtsan2)"
