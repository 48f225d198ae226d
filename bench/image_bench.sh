#!/usr/bin/env bash
# image_bench.sh TOOL CORPUS [--repeat N] [--tsv FILE] [--only NAMES]: the image files that
# imgdefl (TOOL) writes with --png and --tiff, timed against the programs a
# user has for the same job, on the rasters of the benchmark corpus (photo/,
# synthetic/ with the screenshots, bilevel/ with the scanned page), each
# program as a process from a netpbm file to its PNG or TIFF:
#   imgdefl --png (also with -T 4: the stream's blocks on four threads),
#   pnmtopng (pamtopng for the rasters with alpha, which pnmtopng does not
#   read), ImageMagick's convert (PNG);
#   imgdefl --tiff (also with -T 4: four strips, or a few strips' blocks, at a time), tiffcp -c zip:2 (from an uncompressed TIFF; tiffcp reads
#   a bare number after zip: as the predictor, while p2 would be the level;
#   zip without the predictor for bilevel; -r with our strips of about 256 KB,
#   as tiffcp otherwise keeps its input's), pamtotiff -flate, convert
#   -compress zip (TIFF).
# Per file the fastest of N runs (default 3) counts, the programs run in turn
# round after round, so that a burst of load on a shared machine touches the
# -T 1 and the -T 4 runs alike; the -T 4 files must be the -T 1 files byte for
# byte. Last, one-row strips of a tall narrow raster
# on 1, 2 and 8 threads, where a hand-over per strip would cost more than the
# strip. Prints per class and in
# total the bytes written and the time, with sizes against pnmtopng and tiffcp,
# and -T 4 against -T 1 on the four largest photographs;
# with --tsv also rows of kind image. --only takes the rasters named (file
# names of the corpus, comma-separated, e.g. retina.grey,hubble_deep_field.rgb)
# and passes over the others: a quick look at a few files, whose sums are of
# those files alone. bench.sh --images builds TOOL and the corpus and runs
# this.
set -euo pipefail
say() { printf 'image_bench.sh: %s\n' "$*" >&2; }
[ $# -ge 2 ] || { say "usage: image_bench.sh TOOL CORPUS [--repeat N] [--tsv FILE] [--only NAMES]"; exit 2; }
tool=$1 corpus=$2
shift 2
repeat=3 tsv="" only=""
while [ $# -gt 0 ]; do
  case $1 in
    --repeat) repeat=$2; shift 2 ;;
    --tsv) tsv=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) say "unknown option $1"; exit 2 ;;
  esac
done
for program in pnmtopng pamtotiff tiffcp; do
  command -v "$program" >/dev/null || { say "$program is not installed"; exit 1; }
done
have_convert=""
command -v convert >/dev/null && have_convert=1

work=$(mktemp -d "${TMPDIR:-/tmp}/image-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The codecs: name, file kind, and the command over $in (netpbm), $tif (the
# same raster as an uncompressed TIFF), $bilevel and $alpha, writing $out.
codecs=(imgdefl-png imgdefl-png-T4 pnmtopng imgdefl-tiff imgdefl-tiff-T4 tiffcp pamtotiff)
[ -n "$have_convert" ] && codecs+=(convert-png convert-tiff)
kind_of() { case $1 in *png | *png-T4) echo png ;; *) echo tif ;; esac; }
run_codec() {
  case $1 in
    imgdefl-png) "$tool" -q -f --png -o "$out" "$in" ;;
    imgdefl-png-T4) "$tool" -q -f --png -T 4 -o "$out" "$in" ;;
    imgdefl-tiff) "$tool" -q -f --tiff -o "$out" "$in" ;;
    imgdefl-tiff-T4) "$tool" -q -f --tiff -T 4 -o "$out" "$in" ;;
    pnmtopng) if [ -n "$alpha" ]; then pamtopng "$in"; else pnmtopng "$in"; fi > "$out" 2>/dev/null ;;
    tiffcp) if [ -n "$bilevel" ]; then tiffcp -c zip -r "$strip_rows" "$tif" "$out"
            else tiffcp -c zip:2 -r "$strip_rows" "$tif" "$out"; fi 2>/dev/null ;;
    pamtotiff) pamtotiff -flate "$in" > "$out" 2>/dev/null ;;
    convert-png) convert "$in" "$out" ;;
    convert-tiff) convert "$in" -compress zip "$out" ;;
  esac
}
if [ -n "$tsv" ] && [ ! -s "$tsv" ]; then
  {
    echo "# machine: $(uname -srm), $(nproc) processors"
    echo "# date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "# corpus: $corpus"
    echo "# image: $("$tool" -V 2>/dev/null | head -1); $(tiffcp 2>&1 | grep -m1 -i 'libtiff' || echo libtiff)"
    printf 'kind\tclass\tcodec\tparam\tthreads\tinput_bytes\toutput_bytes\tseconds\tmb_per_s\tpeak_bytes\ttool\n'
  } > "$tsv"
fi

# results: class codec raster_bytes output_bytes seconds name, one line per
# file and codec.
results=$work/results
: > "$results"
printf '%-34s %-16s %12s %12s %9s\n' file codec raster bytes seconds
for class in photo synthetic bilevel; do
  for raw in "$corpus/$class"/*; do
    [ -f "$raw" ] || continue
    name=$(basename "$raw")
    [ -z "$only" ] || [[ ",$only," == *",$name,"* ]] || continue
    header=$corpus/$class/.$name.pnm-header
    [ -s "$header" ] || { say "$header is missing: make the corpus again (bench/make_corpus.sh)"; exit 1; }
    in=$work/in.pnm tif=$work/in.tif bilevel="" alpha=""
    cat "$header" "$raw" > "$in"
    [ "$(head -c 2 "$header")" = P4 ] && bilevel=1
    grep -q '^TUPLTYPE .*ALPHA' "$header" && alpha=1
    # tiffcp keeps its input's strips unless told; it gets ours, about 256 KB.
    read -r width samples < <(awk 'NR == 1 { magic = $1 } /^WIDTH/ { w = $2 } /^DEPTH/ { d = $2 }
      NR == 2 && magic != "P7" { w = $1; d = (magic == "P6") ? 3 : 1 }
      END { print w, d }' "$header")
    if [ -n "$bilevel" ]; then row_bytes=$(((width + 7) / 8)); else row_bytes=$((width * samples)); fi
    strip_rows=$((262144 / row_bytes > 0 ? 262144 / row_bytes : 1))
    pamtotiff -none "$in" > "$tif" 2>/dev/null
    raster=$(stat -c %s "$raw")
    # Each program writes a file of its own, kept until the round's end, so
    # that the -T 4 files can be compared with the -T 1 files.
    declare -A fastest=()
    for ((r = 0; r < repeat; r++)); do
      for codec in "${codecs[@]}"; do
        out=$work/out.$codec.$(kind_of "$codec")
        rm -f "$out"
        start=$EPOCHREALTIME
        run_codec "$codec" || { say "$codec failed on $class/$name"; exit 1; }
        end=$EPOCHREALTIME
        fastest[$codec]=$(awk -v a="$start" -v b="$end" -v best="${fastest[$codec]:-}" \
          'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.6f", best }')
      done
    done
    for codec in "${codecs[@]}"; do
      out=$work/out.$codec.$(kind_of "$codec")
      bytes=$(stat -c %s "$out")
      case $codec in
        imgdefl-png-T4 | imgdefl-tiff-T4)
          cmp -s "$out" "$work/out.${codec%-T4}.$(kind_of "${codec%-T4}")" ||
            { say "$codec wrote another file than one thread for $class/$name"; exit 1; } ;;
      esac
      printf '%-34s %-16s %12d %12d %9.4f\n' "$class/$name" "$codec" "$raster" "$bytes" "${fastest[$codec]}"
      echo "$class $codec $raster $bytes ${fastest[$codec]} $name" >> "$results"
    done
    rm -f "$work"/out.*
  done
done

# Sums per class and in total; sizes and times against the reference of the
# same file kind (pnmtopng for PNG, tiffcp for TIFF).
echo
awk -v tsv="$tsv" -v codecs="${codecs[*]}" '
  function param(c) {
    if (c == "imgdefl-png" || c == "imgdefl-png-T4") return "filter adaptive"
    if (c == "imgdefl-tiff" || c == "imgdefl-tiff-T4" || c == "tiffcp") return "predictor 2"
    if (c == "pamtotiff") return "flate"
    if (c == "convert-tiff") return "zip"
    return ""
  }
  { raster[$1, $2] += $3; bytes[$1, $2] += $4; secs[$1, $2] += $5
    raster["all", $2] += $3; bytes["all", $2] += $4; secs["all", $2] += $5 }
  END {
    n = split(codecs, list, " ")
    split("photo synthetic bilevel all", classes, " ")
    printf "%-10s %-16s %12s %12s %9s %9s %10s %10s\n", "class", "codec", "raster", "bytes", "seconds", "MB/s", "size/ref", "time/ref"
    for (k = 1; k <= 4; k++) {
      c = classes[k]
      for (i = 1; i <= n; i++) {
        x = list[i]
        if (!((c, x) in bytes)) continue
        ref = (x ~ /png/) ? "pnmtopng" : "tiffcp"
        rate = secs[c, x] > 0 ? raster[c, x] / 1e6 / secs[c, x] : 0
        printf "%-10s %-16s %12d %12d %9.3f %9.1f %9.1f%% %9.1f%%\n", c, x, raster[c, x], bytes[c, x], secs[c, x], rate,
               100 * bytes[c, x] / bytes[c, ref], 100 * secs[c, x] / secs[c, ref]
        if (tsv != "")
          printf "image\t%s\t%s\t%s\t%d\t%d\t%d\t%.6f\t%.3f\t\t%d\n", (c == "all" ? "raster total" : c), x, param(x),
                 (x ~ /-T4$/ ? 4 : 1),
                 raster[c, x], bytes[c, x], secs[c, x], rate, (x ~ /^imgdefl/ ? 0 : 1) >> tsv
      }
    }
  }' "$results"

# Threads on the largest photographs: -T 4 against -T 1 per file, the figure
# that the image files' threads are held to. The runs are tens of
# milliseconds, process start-up included, so the times carry a tenth of a
# millisecond.
echo
awk '$1 == "photo" && $2 ~ /^imgdefl-(png|tiff)(-T4)?$/ { secs[$6, $2] = $5; raster[$6] = $3 }
  END {
    n = 0
    for (f in raster) names[++n] = f
    # The four largest by raster bytes (a few files: a selection sort will do).
    for (i = 1; i <= n && i <= 4; i++)
      for (j = i + 1; j <= n; j++)
        if (raster[names[j]] > raster[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
    if (n == 0) exit
    printf "%-34s %12s %10s %10s %8s %10s %10s %8s\n", "largest photographs, -T 4 / -T 1", "raster", "png -T 1", "png -T 4",
           "png", "tiff -T 1", "tiff -T 4", "tiff"
    least = 0
    for (i = 1; i <= n && i <= 4; i++) {
      f = names[i]
      png = secs[f, "imgdefl-png"] / secs[f, "imgdefl-png-T4"]
      tiff = secs[f, "imgdefl-tiff"] / secs[f, "imgdefl-tiff-T4"]
      printf "%-34s %12d %10.4f %10.4f %7.2fx %10.4f %10.4f %7.2fx\n", f, raster[f], secs[f, "imgdefl-png"],
             secs[f, "imgdefl-png-T4"], png, secs[f, "imgdefl-tiff"], secs[f, "imgdefl-tiff-T4"], tiff
      if (least == 0 || png < least) least = png
      if (tiff < least) least = tiff
    }
    printf "Goal: -T 4 at least 2.5 x -T 1 with --png and --tiff on each of them: least %.2fx: %s\n", least,
           (least >= 2.5 ? "met" : "NOT MET")
  }' "$results"

# One-row strips: a 64 x 100000 greyscale raster, every row a strip of its own.
echo
tall=$work/tall.pgm
photo=$(ls "$corpus"/photo/* | head -1)
(set +o pipefail; printf 'P5\n64 100000\n255\n'; while :; do cat "$photo"; done | head -c 6400000) > "$tall"
one=""
for threads in 1 2 8; do
  best=""
  for ((r = 0; r < repeat; r++)); do
    start=$EPOCHREALTIME
    "$tool" -q -f --tiff --strip-rows=1 -T "$threads" -o "$work/tall-$threads.tif" "$tall"
    end=$EPOCHREALTIME
    best=$(awk -v a="$start" -v b="$end" -v best="$best" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.6f", best }')
  done
  [ "$threads" = 1 ] && one=$best
  cmp -s "$work/tall-$threads.tif" "$work/tall-1.tif" || { say "one-row strips on $threads threads differ"; exit 1; }
  awk -v t="$threads" -v s="$best" -v one="$one" 'BEGIN { printf "one-row strips, -T %s: %.3f s, %.2f x -T 1\n", t, s, one / s }'
done
