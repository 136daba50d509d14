#!/bin/bash
# The Python client as its users get it: pip installs clients/python into a fresh virtual
# environment (offline: setuptools and wheel from Debian, seen through the system's site
# packages), and its tests run there against the real daemon, importing the installed module.
# Run by ctest as: python_package.sh <repository> <work folder>, with GRIDWRIGHT_BIN and
# GRIDWRIGHT_CLIPS_DIR set.
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
# pip builds in the folder it is given: a copy, so that nothing is written into the sources.
cp -r "$source_dir/clients/python" "$work/package"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/package"
mkdir "$work/run"
cp "$source_dir/clients/python/test_gridwright_client.py" "$work/run/"
cd "$work/run"
"$work/venv/bin/python" - <<'PY'
import importlib.metadata
import gridwright_client
assert "/venv/" in gridwright_client.__file__, gridwright_client.__file__
version = importlib.metadata.version("gridwright-client")
assert version == gridwright_client.__version__ == "1.0", version
print("installed", gridwright_client.__file__, version)
PY
"$work/venv/bin/python" -m unittest -v test_gridwright_client
