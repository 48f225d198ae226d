# corpus_lib.sh: shell functions shared by bench/make_corpus.sh (the benchmark
# corpus) and tests/make_test_data.sh (the tests' real rasters). Sourced, never
# run. Everything is made at run time from files that Debian packages ship;
# nothing it makes is committed.
#
# The photographs are the sample images of Debian's python3-skimage package:
# real camera pictures (an astronaut, a cat, a cup of coffee, a motorcycle pair,
# a rocket, a retina, the Hubble deep field, stained tissue) and grey scans of
# textures, PNG and JPEG, of a few hundred kB each. Installing the package would
# pull in a whole scientific Python stack for a few pictures, so its .deb is
# fetched with `apt-get download` (verified by apt like any other package) and
# only its data folder is unpacked. An installed copy is used when present.

# Versions of what the scripts make: bump one when its recipe changes, so that
# a folder made by an older recipe is made again instead of being trusted.
CORPUS_RECIPE=4
TESTDATA_RECIPE=3

corpus_die() { echo "$(basename "$0"): $*" >&2; exit 1; }
# Under set -e a failing step would otherwise end the script without a word.
trap 'echo "$(basename "$0"): failed at line $LINENO: $BASH_COMMAND" >&2' ERR

# corpus_find DIR NAME: the PNG or JPEG picture NAME in DIR.
corpus_find() {
  local ext
  for ext in png jpg; do
    if [ -s "$1/$2.$ext" ]; then echo "$1/$2.$ext"; return; fi
  done
  corpus_die "no picture $2 in $1"
}

# apt-get with sudo when not root.
corpus_apt() {
  if [ "$(id -u)" = 0 ]; then apt-get "$@"; else sudo apt-get "$@"; fi
}

# Installs netpbm when one of its tools is missing.
corpus_need_netpbm() {
  local tool
  for tool in pngtopnm jpegtopnm pamscale ppmtopgm pamstack pamditherbw pgmtopbm pbmtext pgmramp \
              pnmpaste pamfile pamcut pamenlarge; do
    if ! command -v "$tool" >/dev/null; then
      echo "$(basename "$0"): installing netpbm" >&2
      corpus_apt install -y -qq --no-install-recommends netpbm >/dev/null ||
        { corpus_apt update -qq && corpus_apt install -y -qq --no-install-recommends netpbm >/dev/null; } ||
        corpus_die "cannot install netpbm"
      return
    fi
  done
}

# corpus_source_cache: prints the folder that keeps the fetched package between
# runs: IMGDEFL_SOURCE_CACHE when set, else imgdefl/ in the user's cache folder
# ($XDG_CACHE_HOME, else ~/.cache). Every build folder, the tests' and the
# benchmark's, shares it, so that the package is fetched once for all of them,
# and the source tree is never written.
corpus_source_cache() {
  if [ -n "${IMGDEFL_SOURCE_CACHE:-}" ]; then
    echo "$IMGDEFL_SOURCE_CACHE"
  elif [[ "${XDG_CACHE_HOME:-}" == /* ]]; then
    echo "$XDG_CACHE_HOME/imgdefl"
  elif [ -n "${HOME:-}" ]; then
    echo "$HOME/.cache/imgdefl"
  else
    corpus_die "no folder to keep the sample photographs in: set IMGDEFL_SOURCE_CACHE (or HOME)"
  fi
}

# corpus_photo_dir CACHE: prints the folder that holds the sample photographs,
# fetching and unpacking the package into CACHE when it is not installed.
corpus_photo_dir() {
  local cache=$1 installed=/usr/lib/python3/dist-packages/skimage/data
  if [ -s "$installed/astronaut.png" ] && [ -s "$installed/motorcycle_left.png" ]; then
    echo "$installed"
    return
  fi
  local data=$cache/skimage/usr/lib/python3/dist-packages/skimage/data
  if [ -s "$data/astronaut.png" ] && [ -s "$data/retina.jpg" ]; then
    echo "$data"
    return
  fi
  mkdir -p "$cache"
  local fetch
  fetch=$(mktemp -d "$cache/fetch.XXXXXX")
  # apt-get download needs package lists; a fresh machine may have none yet,
  # and a mirror may fail once, so update and try again before giving up.
  local attempt ok=""
  for attempt in 1 2 3; do
    if (cd "$fetch" && apt-get download -qq python3-skimage) 2>"$fetch/log" &&
       ls "$fetch"/python3-skimage_*.deb >/dev/null 2>&1; then
      ok=1
      break
    fi
    corpus_apt update -qq >/dev/null 2>&1 || true
    sleep "$attempt"
  done
  if [ -z "$ok" ]; then
    cat "$fetch/log" >&2
    rm -rf "$fetch"
    corpus_die "cannot fetch python3-skimage (the sample photographs) with apt-get download"
  fi
  # Builds in other folders may fetch at the same time into the shared cache:
  # the data folder is put in place with one rename, and the first copy there
  # is kept. A copy left incomplete (by an older recipe) is replaced.
  dpkg-deb -x "$fetch"/python3-skimage_*.deb "$fetch/unpacked"
  mkdir -p "$fetch/tree/usr/lib/python3/dist-packages/skimage"
  mv "$fetch/unpacked/usr/lib/python3/dist-packages/skimage/data" "$fetch/tree/usr/lib/python3/dist-packages/skimage/"
  if [ -e "$cache/skimage" ] && ! [ -s "$data/astronaut.png" ]; then rm -rf "$cache/skimage"; fi
  mv -T "$fetch/tree" "$cache/skimage" 2>/dev/null || true
  rm -rf "$fetch"
  [ -s "$data/astronaut.png" ] || corpus_die "python3-skimage has no sample photographs in $data"
  echo "$data"
}

# corpus_decode IMAGE: writes IMAGE (PNG or JPEG) as a netpbm image to stdout.
corpus_decode() {
  case $1 in
    # Some of the PNGs carry a colour profile that libpng warns about; the
    # pixels are what we want all the same.
    *.png) pngtopnm "$1" 2> >(grep -v 'iCCP: known incorrect sRGB profile' >&2) ;;
    *.jpg | *.jpeg) jpegtopnm -quiet "$1" ;;
    *) corpus_die "unknown image type: $1" ;;
  esac
}

# corpus_raw IN OUT: writes the raster bytes of the netpbm or PAM image IN to
# OUT, without its header: rows top to bottom, 8 bits a sample (PGM grey, PPM
# RGB, PAM with the depth it has) or 1 bit a pixel with rows padded to a byte
# (PBM, 1 = black). netpbm writes no comments, so the header is whatever
# precedes the last width*height*depth bytes.
corpus_raw() {
  local in=$1 out=$2 kind width height depth maxval tuple payload
  # pamfile -machine: "NAME: KIND RAW WIDTH HEIGHT DEPTH MAXVAL TUPLTYPE"
  read -r _ kind _ width height depth maxval tuple < <(pamfile -machine "$in")
  if [ "$kind" = PBM ]; then
    payload=$(((width + 7) / 8 * height))
  else
    [ "$maxval" -le 255 ] || corpus_die "$in has $maxval levels a sample, not 8 bits"
    payload=$((width * height * depth))
  fi
  [ "$(stat -c %s "$in")" -gt "$payload" ] || corpus_die "$in is shorter than its raster"
  tail -c "$payload" "$in" > "$out.part"
  mv "$out.part" "$out"
  # The raster's netpbm header beside it, as a dot file that the benchmark's
  # listing skips: the image benchmark puts the two together again.
  if [ -z "$tuple" ]; then
    case $depth in 1) tuple=GRAYSCALE ;; 2) tuple=GRAYSCALE_ALPHA ;; 3) tuple=RGB ;; *) tuple=RGB_ALPHA ;; esac
  fi
  case $kind in
    PBM) printf 'P4\n%s %s\n' "$width" "$height" ;;
    PGM) printf 'P5\n%s %s\n%s\n' "$width" "$height" "$maxval" ;;
    PPM) printf 'P6\n%s %s\n%s\n' "$width" "$height" "$maxval" ;;
    *) printf 'P7\nWIDTH %s\nHEIGHT %s\nDEPTH %s\nMAXVAL %s\nTUPLTYPE %s\nENDHDR\n' \
         "$width" "$height" "$depth" "$maxval" "$tuple" ;;
  esac > "$(dirname "$out")/.$(basename "$out").pnm-header"
}

# corpus_rgba PPM ALPHA OUT: an RGBA raster from a colour image and an alpha
# plane. ALPHA is "opaque" (255 everywhere, as most RGBA photographs are) or
# "matte" (a soft cut-out mask taken from the picture's own brightness, as a
# photo cut out of its background has).
corpus_rgba() {
  local ppm=$1 alpha=$2 out=$3 tmp width height
  tmp=$(mktemp -d)
  read -r _ _ _ width height _ < <(pamfile -machine "$ppm")
  case $alpha in
    opaque) pgmmake 1.0 "$width" "$height" > "$tmp/alpha.pgm" ;;
    matte) ppmtopgm "$ppm" | pgmtopbm -threshold -value 0.35 | pbmtopgm 5 5 | pamdepth 255 > "$tmp/alpha.pgm" ;;
    *) corpus_die "unknown alpha: $alpha" ;;
  esac
  pamstack "$ppm" "$tmp/alpha.pgm" 2>/dev/null > "$tmp/rgba.pam"
  corpus_raw "$tmp/rgba.pam" "$out"
  rm -rf "$tmp"
}
