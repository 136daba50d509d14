# Installs the Debian 12 packages that building and testing gridwright need, when any is missing.
# Sourced by the other scripts.

# What building gridwright and gridwright-sprites, running them, and the demo's sample need.
GRIDWRIGHT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
  libturbojpeg0-dev libyuv-dev libpugixml-dev
  ffmpeg
)

# What the tests need besides (scripts/test.sh): GoogleTest; Python for the client's tests, in a
# virtual environment with Debian's setuptools and wheel; the Debian packages' checks (dpkg-dev
# and file for dpkg-shlibdeps, lintian, man-db to open the manual pages); the player page's test
# in a real browser; Matroska files of BlockGroups (mkvmerge); the example systemd unit checked
# by systemd; and bash-completion for the completion's test.
GRIDWRIGHT_TEST_PACKAGES=(
  libgtest-dev
  python3 python3-venv python3-setuptools python3-wheel
  file dpkg-dev lintian man-db
  chromium mkvtoolnix systemd bash-completion
)

# ensure_packages [PACKAGE...]: GRIDWRIGHT_PACKAGES and the ones named.
ensure_packages() {
  local missing=()
  for p in "${GRIDWRIGHT_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The players that the tests run in headless Chromium (Shaka Player, dash.js) and puppeteer-core,
# which drives it: the versions pinned in tests/players/package-lock.json, from the npm registry,
# into tests/players/node_modules. Node.js and npm come from Debian when the machine has none.
ensure_player_packages() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
  fi
  local players
  players="$(dirname "${BASH_SOURCE[0]}")/../tests/players"
  if ! (cd "$players" && npm ls --omit=dev >/dev/null 2>&1); then
    echo "installing the test players from npm (tests/players)"
    (cd "$players" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
}
