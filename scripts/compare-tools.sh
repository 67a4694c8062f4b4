#!/usr/bin/env bash
# zelflate decode side by side with tiffcp, vips and gdal_translate, on
# large Deflate TIFFs built from the photographs that come with
# scikit-image (Debian's python3-skimage): mosaics of the photographs at
# several scales, 8-bit RGB and 16-bit RGBA, in strips and in tiles, one
# page and many, each well over 250 MB decoded. Every tool writes an
# uncompressed TIFF (and zelflate and vips a PNG of the first input); the
# table gives medians over the runs of wall time, CPU time (user + system),
# peak resident memory and bytes written, the input in the page cache, each output removed before the next run, each tool's
# runs in a series.
#
#   bash scripts/compare-tools.sh [-b BUILD] [-r RUNS] [--quick] [OUTDIR]
#
# BUILD: the build folder with zelflate (default build/release, built if
# missing); RUNS: runs per tool and input (default 5); --quick: smaller
# images and 2 runs, for a check of the script. OUTDIR (default
# compare-results) gets inputs/, results.md, results.csv and compare.png.
# Installs what it needs with apt-get when missing: libvips-tools,
# gdal-bin, python3-skimage, time (these are not needed by the build or CI).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/release
runs=5
quick=0
out=compare-results
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    --quick) quick=1; runs=2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) out=$1; shift ;;
  esac
done

bash scripts/setup-debian.sh
need=()
for p in libvips-tools gdal-bin python3-skimage time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
# The program is built beside the filter library.
zelflate="$build/filter/zelflate"
if [ ! -x "$zelflate" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
fi
mkdir -p "$out"
exec /usr/bin/python3 - "$root/$zelflate" "$out" "$runs" "$quick" <<'PYTHON'
import csv, os, shutil, statistics, subprocess, sys, tempfile, time
import numpy as np
import skimage
import tifffile
from PIL import Image

zelflate, out, runs, quick = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
inputs_dir = os.path.join(out, "inputs")
work = os.path.join(out, "work")
os.makedirs(inputs_dir, exist_ok=True)
os.makedirs(work, exist_ok=True)
cores = len(os.sched_getaffinity(0))

# The photographs of scikit-image's data folder.
data = os.path.join(os.path.dirname(skimage.__file__), "data")
names = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png", "retina.jpg",
         "hubble_deep_field.jpg"]
photos = [np.asarray(Image.open(os.path.join(data, n)).convert("RGB")) for n in names if os.path.exists(os.path.join(data, n))]


def mosaic(width, height, seed):
    """Rows of photographs, each scaled by 0.5 to 1.25 (downscaling keeps
    their detail), cut at the edges."""
    rng = np.random.default_rng(seed)
    image = np.zeros((height, width, 3), np.uint8)
    y = 0
    while y < height:
        x, row_height = 0, 0
        while x < width:
            photo = photos[rng.integers(len(photos))]
            scale = rng.uniform(0.5, 1.25)
            size = (max(8, int(photo.shape[1] * scale)), max(8, int(photo.shape[0] * scale)))
            part = np.asarray(Image.fromarray(photo).resize(size, Image.BILINEAR))[: height - y, : width - x]
            image[y:y + part.shape[0], x:x + part.shape[1]] = part
            x += part.shape[1]
            row_height = max(row_height, part.shape[0])
        y += row_height
    return image


def rgba16(image, seed):
    """16-bit samples: the 8 bits widened, with a noisy low byte as a camera
    gives; alpha a smooth ramp."""
    rng = np.random.default_rng(seed)
    wide = image.astype(np.uint16) * 257 + rng.integers(0, 64, size=image.shape, dtype=np.uint16)
    height, width = image.shape[:2]
    alpha = (np.linspace(20000, 65535, width, dtype=np.float32)[None, :] * np.ones((height, 1), np.float32))
    return np.dstack([wide, alpha.astype(np.uint16)])


scale = 0.5 if quick else 1.0
def dims(w, h):
    return int(w * scale), int(h * scale)

cases = [
    ("rgb8-strips", "12000 x 8000 RGB 8-bit, strips of 32 rows", dims(12000, 8000), "rgb8", {"rowsperstrip": 32}, 1),
    ("rgba16-strips", "8000 x 6000 RGBA 16-bit, strips of 16 rows", dims(8000, 6000), "rgba16", {"rowsperstrip": 16}, 1),
    ("rgb8-tiles", "12000 x 8000 RGB 8-bit, 256 x 256 tiles", dims(12000, 8000), "rgb8", {"tile": (256, 256)}, 1),
    ("rgba16-tiles", "8000 x 6000 RGBA 16-bit, 256 x 256 tiles", dims(8000, 6000), "rgba16", {"tile": (256, 256)}, 1),
    ("pages", "8 pages of 4000 x 3000 RGB 8-bit, strips of 32 rows", dims(4000, 3000), "rgb8", {"rowsperstrip": 32}, 8),
]

made = []
for number, (name, label, (width, height), kind, layout, pages) in enumerate(cases):
    path = os.path.join(inputs_dir, name + ".tif")
    decoded = 0
    if not os.path.exists(path):
        print(f"building {path}", flush=True)
        with tifffile.TiffWriter(path, bigtiff=False) as writer:
            for page in range(pages):
                image = mosaic(width, height, seed=100 * number + page)
                if kind == "rgba16":
                    image = rgba16(image, page)
                extra = {"extrasamples": ["unassalpha"]} if kind == "rgba16" else {}
                writer.write(image, photometric="rgb", compression="zlib", compressionargs={"level": 6},
                             predictor=True, maxworkers=cores, **layout, **extra)
    with tifffile.TiffFile(path) as tif:
        for page in tif.pages:
            decoded += int(np.prod(page.shape)) * page.dtype.itemsize
    made.append((name, label, path, decoded, pages))

tools = [
    ("zelflate", lambda i, o: [zelflate, "decode", "--quiet", i, o], "tif"),
    ("zelflate --threads 1", lambda i, o: [zelflate, "decode", "--quiet", "--threads", "1", i, o], "tif"),
    ("tiffcp -c none", lambda i, o: ["tiffcp", "-m", "0", "-c", "none", i, o], "tif"),
    # n=-1: every page (vips loads the first only by default).
    ("vips copy", lambda i, o: ["vips", "copy", i + "[n=-1]", o], "tif"),
    ("gdal_translate", lambda i, o: ["gdal_translate", "-q", "--config", "GDAL_NUM_THREADS", "ALL_CPUS", i, o], "tif"),
]
png_tools = [
    ("zelflate → PNG", lambda i, o: [zelflate, "decode", "--quiet", i, o], "png"),
    ("vips copy → PNG", lambda i, o: ["vips", "copy", i, o], "png"),
]


def measure(command, output):
    """(wall s, CPU s, peak MB, bytes written) of one run."""
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    report = os.path.join(out, "time.txt")
    done = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %U %S %M", *command], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or ["failed"]
    wall, user, system, peak = open(report).read().split()[-4:]
    written = sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work))
    return (float(wall), float(user) + float(system), int(peak) / 1000, written), None


load_before = os.getloadavg()[0]
rows = []
for name, label, path, decoded, pages in made:
    compressed = os.path.getsize(path)
    chosen = tools + (png_tools if name == "rgb8-strips" else [])
    samples = {tool: [] for tool, _, _ in chosen}
    notes = {}
    # Each tool's runs one after another, the first untimed (it puts the
    # input in the page cache and checks the tool): on this virtual machine,
    # which hands freed memory back to its host, a run right after another
    # tool's run, or after a pause, took up to three times as long as in a
    # series, for the multi-threaded tools most.
    for tool, make, ext in chosen:
        for r in range(runs + 1):
            if tool == "gdal_translate" and pages > 1:
                notes[tool] = "one page only"
                continue
            result, error = measure(make(path, os.path.join(work, "out." + ext)), None)
            if result is None:
                notes[tool] = "failed: " + " ".join(error)
                continue
            if r > 0:
                samples[tool].append(result)
    for tool, _, _ in chosen:
        if not samples[tool]:
            rows.append((name, label, decoded, compressed, tool, None, None, None, None, notes.get(tool, "")))
            continue
        med = [statistics.median(s[k] for s in samples[tool]) for k in range(4)]
        walls = " ".join(f"{s[0]:.2f}" for s in samples[tool])
        rows.append((name, label, decoded, compressed, tool, *med, notes.get(tool, "") or "walls " + walls))
        print(f"{name:14} {tool:22} {med[0]:6.2f} s wall {med[1]:6.2f} s CPU {med[2]:7.1f} MB {int(med[3]):>11} bytes",
              flush=True)

with open(os.path.join(out, "results.csv"), "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["input", "decoded_bytes", "compressed_bytes", "tool", "wall_s", "cpu_s", "peak_mb", "bytes_written", "note"])
    for name, label, decoded, compressed, tool, wall, cpu, peak, written, note in rows:
        w.writerow([name, decoded, compressed, tool, wall, cpu, peak, written, note])

# The processor by name, family and model (a name such as "AMD EPYC" covers
# several generations), and whether it has AVX-512, from its first entry.
fields = {}
for line in open("/proc/cpuinfo"):
    if not line.strip():
        break
    key, _, value = line.partition(":")
    fields.setdefault(key.strip(), value.strip())
cpu_name = fields.get("model name", "unknown processor")
if "cpu family" in fields:
    cpu_name += (f" (family {fields['cpu family']} model {fields.get('model', '?')}, "
                 f"{'with' if 'avx512f' in fields.get('flags', '').split() else 'without'} AVX-512)")
versions = {
    "tiffcp": subprocess.run(["tiffinfo"], capture_output=True, text=True).stderr.splitlines()[0:1],
    "vips": [subprocess.run(["vips", "--version"], capture_output=True, text=True).stdout.strip()],
    "gdal": [subprocess.run(["gdal_translate", "--version"], capture_output=True, text=True).stdout.strip()],
}
with open(os.path.join(out, "results.md"), "w") as f:
    f.write(f"{cpu_name}, {cores} cores available; medians of {runs} runs; "
            f"{'; '.join(v[0] for v in versions.values() if v)}; load average (other work on the machine) "
            f"{load_before:.1f} before, {os.getloadavg()[0]:.1f} after\n\n")
    f.write("| input | tool | wall s | CPU s | peak MB | bytes written |\n|---|---|---|---|---|---|\n")
    last = None
    for name, label, decoded, compressed, tool, wall, cpu, peak, written, note in rows:
        shown = f"{label} ({decoded / 1e6:.0f} MB decoded, {compressed / 1e6:.0f} MB compressed)" if name != last else ""
        last = name
        if wall is None:
            f.write(f"| {shown} | {tool} | — | — | — | — ({note}) |\n")
        else:
            f.write(f"| {shown} | {tool} | {wall:.2f} | {cpu:.2f} | {peak:.0f} | {int(written):,} |\n")
print(open(os.path.join(out, "results.md")).read())

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
names_in = [m[0] for m in made]
tool_names = [t for t, _, _ in tools]
fig, axes = plt.subplots(1, 2, figsize=(13, 5))
width = 0.8 / len(tool_names)
for k, tool in enumerate(tool_names):
    walls = [next((r[5] for r in rows if r[0] == n and r[4] == tool), None) for n in names_in]
    peaks = [next((r[7] for r in rows if r[0] == n and r[4] == tool), None) for n in names_in]
    xs = [i + k * width for i in range(len(names_in))]
    axes[0].bar(xs, [w if w is not None else 0 for w in walls], width, label=tool)
    axes[1].bar(xs, [p if p is not None else 0 for p in peaks], width, label=tool)
for ax, title in ((axes[0], "wall time (s), lower is better"), (axes[1], "peak memory (MB)")):
    ax.set_xticks([i + 0.4 - width / 2 for i in range(len(names_in))])
    ax.set_xticklabels(names_in, rotation=15)
    ax.set_title(title)
axes[0].legend(fontsize=8)
fig.suptitle(f"Deflate TIFF to uncompressed TIFF, {cores} cores ({cpu_name})", fontsize=10)
fig.tight_layout()
fig.savefig(os.path.join(out, "compare.png"), dpi=90)
shutil.rmtree(work)
os.unlink(os.path.join(out, "time.txt"))
print("wrote", os.path.join(out, "results.md"), os.path.join(out, "results.csv"), os.path.join(out, "compare.png"))
PYTHON
