#!/usr/bin/env bash
# Rate and quality of tonepack with and without -hq: converts the shipped
# speech sample as it is and after a quarter second of silence, and two
# signals made here (music-like tones with noise, and a loud effect that
# clips at 7 levels) at -q0, -q 10, -q 15, -q 25, -q 50 and -q 75, reads
# every result back with compare, and prints a table of bits per sample,
# SNR and segmental SNR (512-sample segments, silent ones skipped), the
# figures the -hq goals are judged by, and the encoding times. Draws the
# rate-quality curves into docs/quality.png with gnuplot.
#
# With a second build directory, of a tonepack whose -hq spends a budget
# block by block (every block the same bits), its -hq curve is measured too
# and compared at the same file sizes.
#
# Usage: bench/quality.sh [build-dir [block-by-block-build-dir]]
#        (default build/release, made by `cmake --workflow --preset demo`)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tonepack=$build/tonepack/tonepack
compare=$build/compare/compare
toneunpack=$build/toneunpack/toneunpack
blockwise=${2:+$2/tonepack/tonepack}
for tool in "$tonepack" "$compare" "$toneunpack" $blockwise; do
  [ -x "$tool" ] || { echo "Missing $tool: build first (cmake --workflow --preset demo)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v gnuplot >/dev/null ||
  { echo "gnuplot is needed: apt-get install gnuplot-nox (Debian)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The signals, 16-bit mono raw PCM at 22050 Hz. All but the sample itself
# begin in silence, as recordings do: the sample starts at once, and a sound
# that starts loud is rebuilt badly over its first 2^(levels+1) samples
# whatever the encoder does, since the decoder starts from zeros.
cp data/sample.wav "$work/sample.wav"
{ head -c $((2 * (22050 / 4))) /dev/zero; tail -c +45 data/sample.wav; } > "$work/speech.raw"
python3 - "$work" <<'PY'
import math, random, struct, sys
out = sys.argv[1]
rate = 22050
random.seed(8)

def write(name, values):
    with open(f"{out}/{name}.raw", "wb") as f:
        f.write(struct.pack(f"<{len(values)}h",
                            *(max(-32768, min(32767, int(round(v)))) for v in values)))

# Music: a slow chord progression of harmonic tones with vibrato and
# decaying notes, a little noise.
music = [0.0] * (rate // 4)
chords = [(220.0, 277.2, 329.6), (196.0, 246.9, 293.7), (174.6, 220.0, 261.6), (196.0, 246.9, 329.6)]
for bar in range(8):
    for i in range(rate):
        t = i / rate
        env = math.exp(-2.5 * t) * min(1.0, i / 200.0)
        v = 0.0
        for f in chords[bar % 4]:
            f *= 1 + 0.003 * math.sin(2 * math.pi * 5 * t)
            for h in range(1, 6):
                v += math.sin(2 * math.pi * f * h * t) / h
        music.append(2600 * env * v + random.gauss(0, 60))
write("music", music)

# Effect: a low boom with a rumble of noise, near full scale, which the
# lowest subbands cannot hold at 7 levels.
effect = [0.0] * (rate // 4)
low = 0.0
for i in range(3 * rate):
    t = i / rate
    low = 0.97 * low + random.gauss(0, 1)
    env = min(1.0, i / 300.0) * math.exp(-1.2 * t)
    effect.append(env * (30000 * math.sin(2 * math.pi * 55 * t * (1 - 0.2 * t)) + 2500 * low))
write("effect", effect)
PY

table=$work/table.tsv
printf "signal\tmode\tquality\tbits_per_sample\tsnr_db\trms\tlevels\tbytes\tsegsnr_db\n" > "$table"
# The mean over 512-sample segments of each one's SNR, the silent segments
# of the source skipped (a segment decoded exactly counts 100 dB).
cat > "$work/segsnr.py" <<'PY'
import math, struct, sys
def samples(path):
    data = open(path, "rb").read()
    if data[:4] == b"RIFF":
        at = 12
        while data[at:at + 4] != b"data":
            at += 8 + struct.unpack("<I", data[at + 4:at + 8])[0]
        size = struct.unpack("<I", data[at + 4:at + 8])[0]
        data = data[at + 8:at + 8 + size]
    return struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
source, decoded = samples(sys.argv[1]), samples(sys.argv[2])
snrs = []
for at in range(0, len(source) - 511, 512):
    s = sum(x * x for x in source[at:at + 512])
    if s == 0:
        continue
    e = sum((x - y) ** 2 for x, y in zip(source[at:at + 512], decoded[at:at + 512]))
    snrs.append(min(100.0, 10 * math.log10(s / e)) if e else 100.0)
print(f"{sum(snrs) / len(snrs):.2f}")
PY
measure() {  # signal file type
  local name=$1 file=$2 type=$3
  local samples power
  samples=$("$tonepack" $type "$file" "$work/probe.acm" -q0 -l 0 | sed -n 's/.*\t\([0-9]*\) samples/\1/p')
  head -c $((2 * samples)) /dev/zero > "$work/silence.raw"
  power=$("$compare" $type "$file" -16 "$work/silence.raw" | sed -n 's/^Mean square error: //p')
  local modes="plain hq"
  [ -n "$blockwise" ] && modes="plain hq blockwise"
  for mode in $modes; do
    for q in "-q0" "-q 10" "-q 15" "-q 25" "-q 50" "-q 75"; do
      local flags=$q encoder=$tonepack
      [ $mode != plain ] && flags="$q -hq"
      [ $mode = blockwise ] && encoder=$blockwise
      [ $mode = blockwise ] && [ "$q" = "-q0" ] && continue  # the same as -hq -q0
      local report size levels mse rms segsnr
      report=$("$encoder" $type "$file" "$work/out.acm" $flags)
      size=$(sed -n 's/^Output file size: //p' <<<"$report")
      levels=$(sed -n 's/^High quality: levels \([0-9]*\),.*/\1/p' <<<"$report")
      local compared
      compared=$("$compare" -acm "$work/out.acm" $type "$file")
      mse=$(sed -n 's/^Mean square error: //p' <<<"$compared")
      rms=$(sed -n 's/^Root mean square error: *//p' <<<"$compared")
      "$toneunpack" "$work/out.acm" "$work/out.wav" > /dev/null
      segsnr=$(python3 "$work/segsnr.py" "$file" "$work/out.wav")
      python3 -c "
import math
bits = $size * 8 / $samples
snr = 10 * math.log10($power / $mse) if $mse > 0 else float('inf')
print('\t'.join(['$name', '$mode', '${q#-}'.replace(' ', ''), f'{bits:.3f}', f'{snr:.2f}', '$rms', '${levels:-7}', '$size', '$segsnr']))
" >> "$table"
    done
  done
}
measure sample "$work/sample.wav" ""
measure speech "$work/speech.raw" -16
measure music "$work/music.raw" -16
measure effect "$work/effect.raw" -16

# Encoding times, best of five runs, of a minute of the sample and of the
# music repeated to as long, at the default budget (-q 50) and at -q0,
# -q 25 and -q 75: with and without -hq, and -hq -l 7. The search costs most where
# the levels decode about equally well, since no try is then given up
# early.
for i in 1 2 3 4 5 6 7 8 9; do tail -c +45 data/sample.wav; done > "$work/minute.raw"
for i in 1 2 3 4 5 6 7 8; do cat "$work/music.raw"; done > "$work/music-minute.raw"
best() {  # file options...
  local file=$1
  shift
  local best=999
  for run in 1 2 3 4 5; do
    local start end
    start=$(date +%s.%N)
    "$tonepack" -16 "$file" "$work/timed.acm" "$@" > /dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "print(min($best, $end - $start))")
  done
  echo "$best"
}
times=$work/times.tsv
: > "$times"
for file in minute music-minute; do
  for q in "" "-q0" "-q 25" "-q 75"; do
    printf "%s\t%s\t%s\t%s\t%s\n" "$file" "${q:-default}" "$(best "$work/$file.raw" $q)" \
      "$(best "$work/$file.raw" $q -hq)" "$(best "$work/$file.raw" $q -hq -l 7)" >> "$times"
  done
done
"$tonepack" -16 "$work/speech.raw" "$work/l7.acm" -q0 -hq -l 7 > "$work/l7.txt"
"$compare" -acm "$work/l7.acm" -16 "$work/speech.raw" >> "$work/l7.txt"
"$tonepack" -16 "$work/music.raw" "$work/l7.acm" -q0 -hq -l 7 >> "$work/l7.txt"
"$compare" -acm "$work/l7.acm" -16 "$work/music.raw" >> "$work/l7.txt"

# The plain path at the levels the search chose at -q0, for a size like
# for like.
for signal in speech music; do
  levels=$(awk -F'\t' -v s=$signal '$1 == s && $2 == "hq" && $3 == "q0" { print $7 }' "$table")
  printf "%s\t%s\t%s\n" "$signal" "$levels" "$("$tonepack" -16 "$work/$signal.raw" "$work/same.acm" -q0 \
    -l "$levels" | sed -n 's/^Output file size: //p')" >> "$work/same.tsv"
done
python3 - "$table" "$times" "$work/l7.txt" "$work/same.tsv" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])][1:]
print(f"{'signal':8} {'mode':9} {'quality':8} {'bits/sample':>11} {'SNR dB':>7} {'segSNR dB':>9} {'RMS':>9} {'levels':>6}")
for r in rows:
    print(f"{r[0]:8} {r[1]:9} {r[2]:8} {float(r[3]):11.3f} {float(r[4]):7.2f} {float(r[8]):9.2f} {float(r[5]):9.3f} {r[6]:>6}")
def curve(signal, mode):
    return sorted((float(r[3]), float(r[4])) for r in rows if r[0] == signal and r[1] == mode)
def segcurve(signal, mode):
    return sorted((float(r[3]), float(r[8])) for r in rows if r[0] == signal and r[1] == mode)
def at(points, bits):
    # SNR at this rate, linear between the measured points.
    for (b0, s0), (b1, s1) in zip(points, points[1:]):
        if b0 <= bits <= b1:
            return s0 + (s1 - s0) * (bits - b0) / (b1 - b0) if b1 > b0 else s1
    return float("nan")
def get(signal, mode, q):
    return next(r for r in rows if r[0] == signal and r[1] == mode and r[2] == q)
print()
# -q0 -hq -l 7 on speech and music: size and RMS lines in that order.
fixed = open(sys.argv[3]).read().split("Output file size: ")[1:]
for signal, text in zip(("speech", "music"), fixed):
    size = int(text.split("\n")[0])
    rms = float(text.split("Root mean square error:")[1].split()[0])
    plain = get(signal, "plain", "q0")
    print(f"{signal}: -q0 -hq -l 7 RMS {rms:.3f}, size {100 * (size / int(plain[7]) - 1):+.1f}%")
for signal in ("speech", "music"):
    plain, hq = get(signal, "plain", "q0"), get(signal, "hq", "q0")
    print(f"{signal}: -q0 RMS {float(plain[5]):.3f} -> -hq {float(hq[5]):.3f} (levels {hq[6]}), "
          f"size {100 * (float(hq[3]) / float(plain[3]) - 1):+.1f}%")
    same = next(line.split("\t") for line in open(sys.argv[4]) if line.startswith(signal + "\t"))
    print(f"{signal}: -q0 -hq against the plain path at the same levels {same[1]}: "
          f"size {100 * (int(hq[7]) / int(same[2]) - 1):+.1f}%")
    for q in ("q50", "q25"):
        p = get(signal, "plain", q)
        gain = at(curve(signal, "hq"), float(p[3])) - float(p[4])
        print(f"{signal}: at the size of -{q} ({float(p[3]):.3f} bits/sample) -hq gains {gain:.2f} dB")
if any(r[1] == "blockwise" for r in rows):
    # One budget for the whole file against every block the same bits, at
    # the block-by-block file's size.
    gains = []
    print()
    for signal in ("sample", "speech", "music", "effect"):
        for q in ("q50", "q25"):
            b = get(signal, "blockwise", q)
            bits = float(b[3])
            gain = at(curve(signal, "hq"), bits) - float(b[4])
            seg = at(segcurve(signal, "hq"), bits) - float(b[8])
            gains.append(gain)
            print(f"{signal}: at the size of block-by-block -hq -{q} ({bits:.3f} bits/sample) "
                  f"-hq gains {gain:+.2f} dB, segmental {seg:+.2f} dB")
    gains.sort()
    middle = len(gains) // 2
    print(f"median gain {(gains[middle - 1] + gains[middle]) / 2:+.2f} dB")
plain, hq = get("effect", "plain", "q0"), get("effect", "hq", "q0")
print(f"effect: -q0 SNR {float(plain[4]):.2f} dB -> -hq {float(hq[4]):.2f} dB "
      f"(levels {hq[6]}): {float(hq[4]) - float(plain[4]):+.2f} dB")
print()
print(f"{'encoding':13} {'budget':8} {'plain s':>8} {'-hq s':>8} {'times':>6} {'-hq -l 7 s':>11} {'times':>6}")
for line in open(sys.argv[2]):
    name, budget, plain, hq, hq7 = line.rstrip("\n").split("\t")
    plain, hq, hq7 = float(plain), float(hq), float(hq7)
    print(f"{name:13} {budget:8} {plain:8.3f} {hq:8.3f} {hq / plain:6.2f} {hq7:11.3f} {hq7 / plain:6.2f}")
PY

# A file of points per signal and mode, in order of size.
for signal in sample speech music effect; do
  for mode in plain hq blockwise; do
    awk -F'\t' -v s=$signal -v m=$mode '$1 == s && $2 == m' "$table" | sort -t$'\t' -k4 -g \
      > "$work/curve-$signal-$mode.tsv"
  done
done
extra=
[ -n "$blockwise" ] &&
  extra=', "'$work'/curve-".s."-blockwise.tsv" using 4:5 with linespoints title "-hq, block by block"'
gnuplot <<GP
set terminal pngcairo size 1400,420 font ",10"
set output "docs/quality.png"
set datafile separator "\t"
set multiplot layout 1,4 title "tonepack: rate and quality at -q 10, 15, 25, 50, 75 and -q0"
set xlabel "bits per sample"
set ylabel "SNR (dB)"
set grid
set key top left
do for [s in "sample speech music effect"] {
  set title s
  plot "$work/curve-".s."-plain.tsv" using 4:5 with linespoints title "plain", \
       "$work/curve-".s."-hq.tsv" using 4:5 with linespoints title "-hq"$extra
}
unset multiplot
GP
echo "Wrote docs/quality.png"
