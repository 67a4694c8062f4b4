#!/usr/bin/env python3
"""End-to-end tests of the zelflate program.

Every image is made here, at test time: by libtiff (the tiff_fixture program
and tiffcp), by Pillow and by tifffile. Each is checked two ways: `zelflate
verify` against libtiff's own decoder, and the decoded output against the
pixels the image was made from, reduced as the filter reduces them (16-bit
samples to their high byte, a fourth sample dropped).

usage: run_tools_tests.py --zelflate PATH --fixture PATH --given-back PATH --tiffcp PATH
                          --work DIR --build-dir DIR --version X.Y.Z
                          [--sanitize] GROUP
"""

import argparse
import itertools
import zlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zelflate", "zelflate.1")
RUNPATH_CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "check_runpaths.cmake")

try:
    import numpy as np
    import tifffile
    from osgeo import gdal
    from PIL import Image
except ImportError as missing:  # the Debian packages python3-numpy, -pil, -tifffile, -gdal
    sys.exit(f"run_tools_tests.py needs numpy, Pillow, tifffile and GDAL's Python module: {missing}")

gdal.UseExceptions()


def gdal_pixels(path, page=1):
    """GDAL's reading of a page (1-based) of a TIFF, as (rows, columns[,
    samples])."""
    dataset = gdal.Open(f"GTIFF_DIR:{page}:{path}" if page > 1 else path)
    array = dataset.ReadAsArray()
    return np.moveaxis(array, 0, -1) if array.ndim == 3 else array


def gdal_info(path):
    """`gdalinfo -json -mdd all` of a file, as a dict."""
    return gdal.Info(path, options="-json -mdd all")


def run(*args, env=None):
    """Runs the program; returns (exit status, stdout, stderr)."""
    done = subprocess.run([ARGS.zelflate, *map(str, args)], capture_output=True, text=True, env=env, timeout=600)
    return done.returncode, done.stdout, done.stderr


def reduce(array):
    """What the filter delivers for an array of (rows, columns[, samples])."""
    if array.dtype == np.uint16:
        array = (array >> 8).astype(np.uint8)
    if array.ndim == 3 and array.shape[2] == 4:
        array = array[:, :, :3]
    return array


def read_pnm(path):
    """Reads P5, P6 and P7 files of 8-bit samples into an array."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P7"):
        end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = dict(line.split(b" ", 1) for line in data[3:end - 7].splitlines() if b" " in line)
        width, height, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
        maxval = int(fields[b"MAXVAL"])
    else:
        tokens = re.match(rb"(P[56])\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        width, height, maxval = int(tokens[2]), int(tokens[3]), int(tokens[4])
        depth = 1 if tokens[1] == b"P5" else 3
        end = tokens.end()
    pixels = np.frombuffer(data[end:], dtype=np.uint8)
    assert pixels.size == width * height * depth, (path, pixels.size, width, height, depth)
    shape = (height, width) if depth == 1 else (height, width, depth)
    return pixels.reshape(shape), maxval


def ifd_offsets(data):
    """Offsets of the image file directories of a classic TIFF."""
    order = "<" if data[:2] == b"II" else ">"
    offsets = []
    offset = struct.unpack_from(order + "I", data, 4)[0]
    while offset:
        offsets.append(offset)
        count = struct.unpack_from(order + "H", data, offset)[0]
        offset = struct.unpack_from(order + "I", data, offset + 2 + 12 * count)[0]
    return order, offsets


def tag_entry(data, page, tag):
    """(position of the values, type, count) of a tag of page `page`."""
    order, offsets = ifd_offsets(data)
    offset = offsets[page]
    count = struct.unpack_from(order + "H", data, offset)[0]
    for i in range(count):
        entry = offset + 2 + 12 * i
        number, kind, n = struct.unpack_from(order + "HHI", data, entry)
        if number == tag:
            size = {3: 2, 4: 4}[kind] * n
            position = entry + 8 if size <= 4 else struct.unpack_from(order + "I", data, entry + 8)[0]
            return order, position, kind, n
    raise KeyError(tag)


def get_tag(data, page, tag):
    order, position, kind, n = tag_entry(data, page, tag)
    code = "H" if kind == 3 else "I"
    return list(struct.unpack_from(order + code * n, data, position))

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4, 16: 8, 17: 8, 18: 8}


def raw_tags(path, page):
    """{tag: (type, count, value bytes)} of page `page` of a classic
    little-endian TIFF, as stored."""
    with open(path, "rb") as f:
        data = f.read()
    order, offsets = ifd_offsets(data)
    offset = offsets[page]
    tags = {}
    for i in range(struct.unpack_from(order + "H", data, offset)[0]):
        entry = offset + 2 + 12 * i
        number, kind, n = struct.unpack_from(order + "HHI", data, entry)
        size = TYPE_SIZES[kind] * n
        position = entry + 8 if size <= 4 else struct.unpack_from(order + "I", data, entry + 8)[0]
        tags[number] = (kind, n, data[position:position + size])
    return tags


def set_tag(path, page, tag, values):
    """Rewrites the values of a SHORT or LONG tag in place (same count)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    order, position, kind, n = tag_entry(data, page, tag)
    assert len(values) == n
    struct.pack_into(order + ("H" if kind == 3 else "I") * n, data, position, *values)
    with open(path, "wb") as f:
        f.write(data)


def patch_bytes(path, offset, replacement):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(replacement)


def run_binary(*args, stdin=None, input_bytes=None):
    """Runs the program with bytes in and out; returns (status, stdout bytes, stderr text)."""
    done = subprocess.run([ARGS.zelflate, *map(str, args)], input=input_bytes, stdin=stdin, capture_output=True,
                          timeout=600)
    return done.returncode, done.stdout, done.stderr.decode(errors="replace")


def run_peak(*args, stdout=subprocess.DEVNULL):
    """Runs the program under GNU time; returns (status, stderr text, peak
    resident memory in bytes). (The rusage of a child of this process would
    count the memory of this Python process, which the child starts as.)"""
    # ASan holds up to 256 MB of freed blocks in quarantine; a small
    # quarantine keeps the peak about the program's own.
    env = dict(os.environ)
    if ARGS.sanitize:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=8"]))
    with tempfile.NamedTemporaryFile() as report, tempfile.TemporaryFile() as err:
        done = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", ARGS.zelflate, *map(str, args)],
                              stdout=stdout, stderr=err, timeout=600, env=env)
        err.seek(0)
        kilobytes = int(open(report.name).read().split()[-1])
        return done.returncode, err.read().decode(errors="replace"), kilobytes * 1024


def write_repeated_tiff(path, width, height, samples=3, rows=None, tile=None, level=1, stream=None):
    """A large 8-bit Deflate TIFF made in a moment: every strip (or tile)
    points at the same zlib stream, of rows of a ramp with noise, compressed
    once. Classic TIFF, little-endian, Predictor 1."""
    rng = np.random.default_rng(5)
    if stream is not None:
        count, tags_layout = 1, [(278, 4, rows)]
        offsets_tag, counts_tag = 273, 279
    elif tile:
        tw, tl = tile
        across, down = -(-width // tw), -(-height // tl)
        block = (np.arange(tw * samples)[None, :] + np.arange(tl)[:, None] * 3) % 251
        block = (block + rng.integers(0, 4, size=block.shape)).astype(np.uint8)
        count, tags_layout = across * down, [(322, 3, tw), (323, 3, tl)]
        offsets_tag, counts_tag = 324, 325
    else:
        block = (np.arange(width * samples)[None, :] + np.arange(rows)[:, None] * 3) % 251
        block = (block + rng.integers(0, 4, size=block.shape)).astype(np.uint8)
        assert height % rows == 0
        count, tags_layout = height // rows, [(278, 4, rows)]
        offsets_tag, counts_tag = 273, 279
    if stream is None:
        stream = zlib.compress(block.tobytes(), level)
    entries = [(256, 4, width), (257, 4, height), (258, 3, [8] * samples), (259, 3, 8),
               (262, 3, 2 if samples >= 3 else 1), (277, 3, samples), (284, 3, 1)] + tags_layout
    entries += [(offsets_tag, 4, [0] * count), (counts_tag, 4, [len(stream)] * count)]
    entries.sort()
    header = 8
    ifd_size = 2 + 12 * len(entries) + 4
    extra = header + ifd_size
    blobs = b""
    packed = []
    data_offset = None
    for tag, kind, value in entries:
        values = value if isinstance(value, list) else [value]
        code = "H" if kind == 3 else "I"
        raw = struct.pack("<" + code * len(values), *values)
        packed.append([tag, kind, len(values), raw])
    for item in packed:
        if len(item[3]) > 4:
            item.append(extra + len(blobs))
            blobs += item[3]
        else:
            item.append(None)
    data_offset = extra + len(blobs)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", header))
        f.write(struct.pack("<H", len(packed)))
        for tag, kind, n, raw, where in packed:
            if tag == offsets_tag:
                raw = struct.pack("<" + "I" * n, *([data_offset] * n))
                blob_at = where
            if where is None:
                f.write(struct.pack("<HHI", tag, kind, n) + raw.ljust(4, b"\0"))
            else:
                f.write(struct.pack("<HHII", tag, kind, n, where))
        f.write(struct.pack("<I", 0))
        for tag, kind, n, raw, where in packed:
            if where is not None:
                if tag == offsets_tag:
                    raw = struct.pack("<" + "I" * n, *([data_offset] * n))
                f.write(raw)
        assert f.tell() == data_offset
        f.write(stream)
    return width * height * samples


class ToolTest(unittest.TestCase):
    """Gives each test a directory of its own under the work directory."""

    def setUp(self):
        os.makedirs(ARGS.work, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix=self.id().split(".")[-1] + "-", dir=ARGS.work)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def fixture(self, name, *options, expect=False):
        """Writes an image with libtiff through tiff_fixture; gives its path
        (and the path of the expected pixels)."""
        out = self.path(name)
        command = [ARGS.fixture, out, *map(str, options)]
        if expect:
            command += ["--expect", out + ".expect"]
        subprocess.run(command, check=True)
        return (out, out + ".expect") if expect else out

    def assert_verified(self, files, pages=None):
        """`verify` passes on all the files: every page matches libtiff."""
        status, out, err = run("verify", *files)
        self.assertEqual(status, 0, out + err)
        for i, name in enumerate(files):
            summary = re.search(re.escape(name) + r": (\d+) of (\d+) pages? match libtiff", out)
            self.assertIsNotNone(summary, out)
            self.assertEqual(summary[1], summary[2], out)
            if pages is not None:
                self.assertEqual(int(summary[2]), pages[i], out)
        return out

    def assert_decodes_to(self, source, expected, output="out.pam"):
        """`decode` writes the expected pixels (an array of 8-bit samples)."""
        target = self.path(output)
        status, out, err = run("decode", "--quiet", source, target)
        self.assertEqual(status, 0, out + err)
        if target.endswith(".png"):
            decoded = np.asarray(Image.open(target))
        elif target.endswith((".tif", ".tiff")):
            decoded = tifffile.imread(target)
        else:
            decoded = read_pnm(target)[0]
        self.assertEqual(decoded.shape, expected.shape)
        self.assertTrue(np.array_equal(decoded, expected), f"{source} -> {target}: pixels differ")


class LibtiffImages(ToolTest):
    """Images written by libtiff itself, every combination of the sample
    layouts the filter handles."""

    def test_bits_samples_predictors_and_layouts(self):
        layouts = {"row-strips": ["--rows", 1], "one-strip": [], "strips-of-7": ["--rows", 7],
                   "tiles": ["--tile", 32, 16]}
        files = []
        for bits in (8, 16):
            for samples in (1, 3, 4):
                for predictor in (1, 2):
                    for layout, options in layouts.items():
                        name = f"b{bits}-s{samples}-p{predictor}-{layout}.tif"
                        files.append(self.fixture(name, "--bits", bits, "--samples", samples,
                                                  "--predictor", predictor, *options, expect=True))
        self.assert_verified([f for f, _ in files])
        for tif, expect in files:
            with self.subTest(tif=os.path.basename(tif)):
                samples = int(re.search(r"-s(\d)", os.path.basename(tif))[1])
                pixels = np.fromfile(expect, dtype=np.uint8)
                shape = (29, 61) if samples == 1 else (29, 61, min(samples, 3))
                self.assert_decodes_to(tif, pixels.reshape(shape))

    def test_both_deflate_codes_multipage_and_wide_rows(self):
        # Compression 32946 (the old code) as well as 8; three pages; rows of
        # 1500 RGBA 16-bit pixels, 12000 bytes, longer than one 8192-byte
        # block of the filter, with and without the predictor, in strips and
        # in tiles.
        cases = [
            ("code-32946.tif", ["--compression", 32946], 1),
            ("three-pages.tif", ["--pages", 3, "--bits", 16, "--rows", 5], 3),
            ("wide-p2.tif", ["--width", 1500, "--height", 9, "--bits", 16, "--samples", 4, "--rows", 4], 1),
            ("wide-p1.tif", ["--width", 1500, "--height", 9, "--bits", 16, "--samples", 4, "--predictor", 1], 1),
            ("wide-8bit.tif", ["--width", 9000, "--height", 5, "--samples", 1, "--rows", 2], 1),
            ("wide-tiles.tif", ["--width", 1500, "--height", 40, "--bits", 16, "--samples", 4, "--tile", 1024, 16], 1),
        ]
        made = [self.fixture(name, *options, expect=True) for name, options, _ in cases]
        self.assert_verified([tif for tif, _ in made], pages=[pages for _, _, pages in cases])
        for (tif, expect), (name, options, pages) in zip(made, cases):
            with self.subTest(tif=name):
                width = options[options.index("--width") + 1] if "--width" in options else 61
                height = options[options.index("--height") + 1] if "--height" in options else 29
                samples = options[options.index("--samples") + 1] if "--samples" in options else 3
                pixels = np.fromfile(expect, dtype=np.uint8)
                shape = (pages, height, width) + (() if samples == 1 else (min(samples, 3),))
                expected = pixels.reshape(shape)
                self.assert_decodes_to(tif, expected if pages > 1 else expected[0], "out.tif")


class TiffcpImages(ToolTest):
    """Images recompressed by tiffcp, and pages of several files joined."""

    def tiffcp(self, *args):
        subprocess.run([ARGS.tiffcp, *map(str, args)], check=True)

    def test_recompressed_and_joined(self):
        plain16, expect16 = self.fixture("plain16.tif", "--bits", 16, "--samples", 4, "--compression", 1,
                                         "--predictor", 1, expect=True)
        plain8, expect8 = self.fixture("plain8.tif", "--samples", 1, "--compression", 1, "--predictor", 1,
                                       expect=True)
        made = []
        for name, options in [("zip-p2.tif", ["-c", "zip:2"]), ("zip-p1.tif", ["-c", "zip"]),
                              ("zip-rows1.tif", ["-c", "zip:2", "-r", 1]),
                              ("zip-tiled.tif", ["-c", "zip:2", "-t", "-w", 16, "-l", 16]),
                              ("zip-level9.tif", ["-c", "zip:p9:2"])]:
            for source, expect in ((plain16, expect16), (plain8, expect8)):
                out = self.path(name.replace(".tif", "-" + os.path.basename(source)))
                self.tiffcp(*options, source, out)
                made.append((out, expect, source is plain8))
        # 8-bit samples in a big-endian file are the same bytes either way.
        big8 = self.path("big-endian-8bit.tif")
        self.tiffcp("-c", "zip:2", "-B", plain8, big8)
        made.append((big8, expect8, True))
        self.assert_verified([out for out, _, _ in made])
        for out, expect, gray in made:
            with self.subTest(tif=os.path.basename(out)):
                shape = (29, 61) if gray else (29, 61, 3)
                self.assert_decodes_to(out, np.fromfile(expect, dtype=np.uint8).reshape(shape))
        joined = self.path("joined.tif")
        self.tiffcp("-c", "zip:2", plain16, plain8, joined)
        self.assert_verified([joined], pages=[2])
        target = self.path("joined.png")
        status, out, err = run("decode", joined, target)
        self.assertEqual(status, 0, out + err)
        first = np.asarray(Image.open(self.path("joined-1.png")))
        second = np.asarray(Image.open(self.path("joined-2.png")))
        self.assertTrue(np.array_equal(first, np.fromfile(expect16, dtype=np.uint8).reshape(29, 61, 3)))
        self.assertTrue(np.array_equal(second, np.fromfile(expect8, dtype=np.uint8).reshape(29, 61)))
        self.assertFalse(os.path.exists(target))


def test_arrays():
    """Arrays of every dtype and sample count the tests write: smooth
    gradients plus noise, different per array."""
    rng = np.random.default_rng(2024)
    arrays = {}
    for dtype in (np.uint8, np.uint16):
        top = np.iinfo(dtype).max
        for samples in (1, 3, 4):
            shape = (37, 53) if samples == 1 else (37, 53, samples)
            ramp = np.indices(shape).sum(axis=0) * (top // 90)
            noise = rng.integers(0, top // 20 + 1, size=shape)
            arrays[(dtype, samples)] = ((ramp + noise) % (int(top) + 1)).astype(dtype)
    return arrays


class PillowImages(ToolTest):
    """Images written by Pillow (through its libtiff encoder)."""

    def test_modes_and_predictors(self):
        made = []
        arrays = test_arrays()
        for (dtype, samples), array in arrays.items():
            if dtype == np.uint16 and samples != 1:
                continue  # Pillow holds 16-bit samples in gray images only
            image = Image.fromarray(array)
            for predictor in (1, 2):
                for compression in ("tiff_adobe_deflate", "tiff_deflate"):
                    name = self.path(f"{image.mode.replace(';', '')}-p{predictor}-{compression}.tif")
                    image.save(name, compression=compression, tiffinfo={317: predictor})
                    made.append((name, reduce(array)))
        pages = self.path("pages.tif")
        first = Image.fromarray(arrays[(np.uint8, 3)])
        first.save(pages, compression="tiff_adobe_deflate", tiffinfo={317: 2}, save_all=True,
                   append_images=[Image.fromarray(arrays[(np.uint8, 1)]), Image.fromarray(arrays[(np.uint8, 4)])])
        self.assert_verified([name for name, _ in made] + [pages], pages=[1] * len(made) + [3])
        for name, expected in made:
            with self.subTest(tif=os.path.basename(name)):
                self.assert_decodes_to(name, expected, "out.png")
        status, out, err = run("decode", pages, self.path("pages.pam"))
        self.assertEqual(status, 0, out + err)
        for page, key in enumerate([(np.uint8, 3), (np.uint8, 1), (np.uint8, 4)]):
            decoded = read_pnm(self.path(f"pages-{page + 1}.pam"))[0]
            self.assertTrue(np.array_equal(decoded, reduce(arrays[key])), f"page {page + 1}")


class TifffileImages(ToolTest):
    """Images written by tifffile (with its own zlib and predictor code)."""

    def test_strips_tiles_predictors(self):
        made = []
        for (dtype, samples), array in test_arrays().items():
            extra = {"photometric": "minisblack" if samples == 1 else "rgb"}
            if samples == 4:
                extra["extrasamples"] = ["unassalpha"]
            for predictor in (False, True):
                for layout, options in (("rows1", {"rowsperstrip": 1}), ("whole", {"rowsperstrip": 37}),
                                        ("tiles", {"tile": (16, 32)})):
                    name = self.path(f"{np.dtype(dtype).name}-s{samples}-p{int(predictor) + 1}-{layout}.tif")
                    tifffile.imwrite(name, array, compression="zlib", predictor=predictor, **options, **extra)
                    made.append((name, reduce(array)))
        pages = self.path("pages.tif")
        arrays = test_arrays()
        with tifffile.TiffWriter(pages) as writer:
            for key in [(np.uint16, 4), (np.uint8, 1), (np.uint16, 1)]:
                samples = key[1]
                writer.write(arrays[key], compression="zlib", predictor=True,
                             photometric="minisblack" if samples == 1 else "rgb",
                             extrasamples=["unassalpha"] if samples == 4 else None)
        self.assert_verified([name for name, _ in made] + [pages], pages=[1] * len(made) + [3])
        for name, expected in made:
            with self.subTest(tif=os.path.basename(name)):
                self.assert_decodes_to(name, expected, "out.pam")
        target = self.path("pages-out.tif")
        status, out, err = run("decode", pages, target)
        self.assertEqual(status, 0, out + err)
        with tifffile.TiffFile(target) as decoded:
            self.assertEqual(len(decoded.pages), 3)
            for page, key in zip(decoded.pages, [(np.uint16, 4), (np.uint8, 1), (np.uint16, 1)]):
                self.assertEqual(page.compression, 1)
                self.assertTrue(np.array_equal(page.asarray(), reduce(arrays[key])))


class Outputs(ToolTest):
    """What each output format holds, written from the same decoded pages."""

    def test_formats(self):
        array = test_arrays()[(np.uint16, 4)]
        source = self.path("rgba16.tif")
        tifffile.imwrite(source, array, compression="zlib", predictor=True, photometric="rgb",
                         extrasamples=["unassalpha"], resolution=(300, 300))
        expected = reduce(array)
        for output in ("out.tif", "out.tiff", "out.png", "out.ppm", "out.pam"):
            with self.subTest(output=output):
                self.assert_decodes_to(source, expected, output)
        with tifffile.TiffFile(self.path("out.tif")) as decoded:
            page = decoded.pages[0]
            self.assertEqual((page.bitspersample, page.samplesperpixel, page.compression), (8, 3, 1))
            self.assertEqual(page.tags["XResolution"].value, (300, 1))
        _, maxval = read_pnm(self.path("out.pam"))
        self.assertEqual(maxval, 255)

        gray = test_arrays()[(np.uint8, 1)]
        gray_tif = self.path("gray.tif")
        tifffile.imwrite(gray_tif, gray, compression="zlib", predictor=True, photometric="minisblack")
        for output in ("gray.pgm", "gray.png", "gray.pam"):
            with self.subTest(output=output):
                self.assert_decodes_to(gray_tif, gray, output)

    def test_palette_bilevel_min_is_white_gray_alpha(self):
        rgb = test_arrays()[(np.uint8, 3)]
        palette = Image.fromarray(rgb).quantize(colors=32)
        palette_tif = self.path("palette.tif")
        palette.save(palette_tif, compression="tiff_adobe_deflate", tiffinfo={317: 2})
        colours = np.asarray(palette.convert("RGB"))
        self.assert_decodes_to(palette_tif, colours, "palette.ppm")
        png = self.path("palette.png")
        self.assertEqual(run("decode", palette_tif, png)[0], 0)
        self.assertEqual(Image.open(png).mode, "P")
        self.assertTrue(np.array_equal(np.asarray(Image.open(png).convert("RGB")), colours))

        bits = test_arrays()[(np.uint8, 1)] > 120
        bilevel_tif = self.path("bilevel.tif")
        Image.fromarray(bits).save(bilevel_tif, compression="tiff_adobe_deflate")
        self.assert_verified([bilevel_tif])
        self.assert_decodes_to(bilevel_tif, bits.astype(np.uint8), "bilevel.pgm")
        self.assertEqual(read_pnm(self.path("bilevel.pgm"))[1], 1)
        self.assert_decodes_to(bilevel_tif, bits, "bilevel.png")

        gray = test_arrays()[(np.uint8, 1)]
        white_tif = self.path("min-is-white.tif")
        tifffile.imwrite(white_tif, gray, compression="zlib", predictor=True, photometric="miniswhite")
        self.assert_decodes_to(white_tif, 255 - gray, "min-is-white.png")
        self.assert_decodes_to(white_tif, gray, "min-is-white-out.tif")

        gray_alpha = test_arrays()[(np.uint8, 3)][:, :, :2].copy()
        ga_tif = self.path("gray-alpha.tif")
        tifffile.imwrite(ga_tif, gray_alpha, compression="zlib", photometric="minisblack", extrasamples=["unassalpha"])
        self.assert_decodes_to(ga_tif, gray_alpha, "gray-alpha.png")
        self.assert_decodes_to(ga_tif, gray_alpha, "gray-alpha.pam")

    def test_compressed_tiff_output(self):
        # Through libtiff's codecs: the same pixels and tags, on every page,
        # in fewer bytes; none is the default.
        arrays = test_arrays()
        source = self.path("pages.tif")
        with tifffile.TiffWriter(source) as writer:
            writer.write(np.tile(arrays[(np.uint16, 4)], (3, 3, 1)), compression="zlib", predictor=True,
                         photometric="rgb", extrasamples=["unassalpha"], description="first", metadata=None,
                         extratags=GEO_TAGS[:6])
            writer.write(np.tile(arrays[(np.uint8, 1)], (3, 3)), compression="zlib", photometric="minisblack",
                         tile=(32, 32), metadata=None)
        expected = [reduce(np.tile(arrays[(np.uint16, 4)], (3, 3, 1))), np.tile(arrays[(np.uint8, 1)], (3, 3))]
        plain = self.path("plain.tif")
        self.assertEqual(run("decode", "--quiet", "--band-bytes", 3000, source, plain)[0], 0)
        sizes = {}
        for codec, number in (("none", 1), ("deflate", 8), ("lzw", 5), ("zstd", 50000)):
            with self.subTest(codec=codec):
                target = self.path(f"{codec}.tif")
                status, out, err = run("decode", "--quiet", "--compress", codec, "--band-bytes", 3000, source, target)
                self.assertEqual((status, err), (0, ""))
                with tifffile.TiffFile(target) as tif:
                    self.assertEqual(len(tif.pages), 2)
                    for page in tif.pages:
                        self.assertEqual(page.compression, number)
                        self.assertEqual(page.predictor, 1)
                for page, pixels in enumerate(expected):
                    self.assertTrue(np.array_equal(gdal_pixels(target, page + 1), pixels))
                self.assertEqual(raw_tags(target, 0)[270], raw_tags(plain, 0)[270])
                self.assertEqual(raw_tags(target, 0)[33922], raw_tags(source, 0)[33922])
                sizes[codec] = os.path.getsize(target)
        self.assertEqual(sizes["none"], os.path.getsize(plain))
        for codec in ("deflate", "lzw", "zstd"):
            self.assertLess(sizes[codec], sizes["none"], sizes)
        for output in ("out.png", "out.pam"):
            status, out, err = run("decode", "--compress", "deflate", source, self.path(output))
            self.assertEqual(status, 2, err)
            self.assertIn("--compress is for TIFF output", err)
        status, out, err = run("decode", "--compress", "jpeg", source, self.path("out.tif"))
        self.assertEqual(status, 2, err)
        self.assertIn("--compress takes deflate, lzw, zstd or none", err)

    def test_signed_samples(self):
        # Signed samples (SampleFormat 2) stay signed in TIFF; PNG and netpbm
        # hold unsigned samples and get each plus 128, as viewers show
        # signed data (-128 as 0, 0 as 128, 127 as 255). Of a signed 16-bit
        # sample the filter keeps the high byte: the signed 8-bit value of
        # the sample / 256, rounded down.
        def extremes(array):
            array = array.copy()
            low, high = np.iinfo(array.dtype).min, np.iinfo(array.dtype).max
            array.flat[:4] = [low, -1, 0, high]
            return array
        gray8 = extremes(test_arrays()[(np.uint8, 1)].view(np.int8))
        rgb8 = extremes(test_arrays()[(np.uint8, 3)].view(np.int8))
        gray16 = extremes(test_arrays()[(np.uint16, 1)].view(np.int16))
        cases = [("gray8", gray8, "minisblack", ("pgm", "png", "pam")),
                 ("rgb8", rgb8, "rgb", ("ppm", "png", "pam")),
                 ("gray16", gray16, "minisblack", ("pgm", "png", "pam"))]
        for name, array, photometric, outputs in cases:
            source = self.path(name + ".tif")
            tifffile.imwrite(source, array, compression="zlib", predictor=True, photometric=photometric)
            delivered = array if array.dtype == np.int8 else (array >> 8).astype(np.int8)
            shifted = (delivered.astype(np.int16) + 128).astype(np.uint8)
            self.assertEqual(shifted.flat[:4].tolist(), [0, 127, 128, 255])
            with self.subTest(source=name, output="tif"):
                self.assert_decodes_to(source, delivered, name + "-out.tif")
                with tifffile.TiffFile(self.path(name + "-out.tif")) as tif:
                    self.assertEqual((tif.pages[0].sampleformat, tif.pages[0].bitspersample), (2, 8))
            for output in outputs:
                with self.subTest(source=name, output=output):
                    self.assert_decodes_to(source, shifted, f"{name}.{output}")
            self.assert_verified([source])
        note = ("page 1: the samples are signed (SampleFormat 2): PNG and netpbm hold unsigned samples, so each is "
                "written plus 128 (-128 as 0, 0 as 128, 127 as 255); a TIFF output keeps them signed")
        status, out, err = run("decode", self.path("gray8.tif"), self.path("noted.png"))
        self.assertEqual((status, err.count(note)), (0, 1), err)
        status, out, err = run("decode", self.path("gray8.tif"), self.path("noted.tif"))
        self.assertNotIn("signed", err)
        status, out, err = run("info", self.path("gray16.tif"))
        self.assertIn("  note          " + note[len("page 1: "):], out)
        # Signed samples wider than 8 bits go to TIFF only, unchanged.
        wide = self.path("int64.tif")
        tifffile.imwrite(wide, extremes(np.arange(20 * 30, dtype=np.int64).reshape(20, 30) * (1 << 40)),
                         compression="zlib")
        status, out, err = run("info", wide)
        self.assertEqual(status, 0, err)
        self.assertNotIn("note", out)
        self.assert_decodes_to(wide, tifffile.imread(wide), "int64-out.tif")

    def test_png_levels(self):
        array = test_arrays()[(np.uint16, 4)]
        source = self.path("rgba16.tif")
        tifffile.imwrite(source, np.tile(array, (4, 4, 1)), compression="zlib", predictor=True, photometric="rgb",
                         extrasamples=["unassalpha"])
        sizes = {}
        for level in (0, 1, 6, 9):
            with self.subTest(level=level):
                target = self.path(f"level{level}.png")
                status, out, err = run("decode", "--quiet", "--png-level", level, source, target)
                self.assertEqual(status, 0, err)
                self.assertTrue(np.array_equal(np.asarray(Image.open(target)), reduce(np.tile(array, (4, 4, 1)))))
                sizes[level] = os.path.getsize(target)
        # Level 0 stores: the raw rows, a filter byte each, and little more.
        self.assertGreater(sizes[0], 148 * 212 * 3)
        self.assertLess(sizes[9], sizes[1])
        self.assertLess(sizes[1], sizes[0] // 2)
        for bad in ("10", "-1", "x"):
            status, out, err = run("decode", "--png-level", bad, source, self.path("bad.png"))
            self.assertEqual(status, 2, err)
            self.assertIn("--png-level takes a level from 0 to 9", err)

    def test_formats_that_cannot_hold_the_page(self):
        rgb_tif = self.fixture("rgb.tif")
        gray_tif = self.fixture("gray.tif", "--samples", 1)
        for source, output, message in [(rgb_tif, "x.pgm", "PGM holds one gray sample"),
                                        (gray_tif, "x.ppm", "PPM holds RGB pixels"),
                                        (rgb_tif, "x.jpg", "give a name ending in .tif")]:
            with self.subTest(output=output):
                status, out, err = run("decode", source, self.path(output))
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                self.assertEqual(sorted(os.listdir(self.dir)), ["gray.tif", "rgb.tif"])


class Errors(ToolTest):
    """What the program cannot do: a clear message, a non-zero exit, and no
    output left behind."""

    def assert_fails(self, args, *messages):
        before = sorted(os.listdir(self.dir))
        status, out, err = run(*args)
        self.assertNotEqual(status, 0, out + err)
        self.assertEqual(status, 1, err)
        for message in messages:
            self.assertIn(message, out + err)
        self.assertEqual(sorted(os.listdir(self.dir)), before, "a failed run left files behind")
        return err

    def test_inputs_the_filter_cannot_take(self):
        text = self.path("text.tif")
        with open(text, "w") as f:
            f.write("not an image\n")
        lzw = self.fixture("lzw.tif", "--compression", 5)
        planar = self.fixture("planar.tif", "--planar", 2, "--bits", 4, "--predictor", 1)
        big16 = self.fixture("big16.tif", "--bits", 16, "--big-endian")
        nibbles = self.fixture("nibbles.tif", "--bits", 4, "--samples", 1, "--predictor", 1)
        set_tag(nibbles, 0, 317, [2])
        two = self.fixture("two-samples.tif", "--samples", 2)
        float3 = self.fixture("float-predictor.tif", "--bits", 32, "--samples", 1, "--predictor", 1)
        set_tag(float3, 0, 317, [3])
        cases = [
            (text, ["is not a TIFF file"]),
            (lzw, ["page 1: compression 5 (LZW) is not Deflate"]),
            (planar, ["page 1: planar configuration 2", "with 4-bit samples is not supported"]),
            (big16, ["page 1: 16-bit samples stored big-endian"]),
            (nibbles, ["page 1: Predictor 2 with 4-bit samples is not supported"]),
            (two, ["page 1: Predictor 2 with 2 samples per pixel is not supported"]),
            (float3, ["page 1: Predictor 3 (floating point) is not supported"]),
        ]
        for source, messages in cases:
            with self.subTest(source=os.path.basename(source)):
                self.assert_fails(["decode", source, self.path("out.png")], *messages)
                self.assert_fails(["verify", source], *[m[len("page 1: "):] for m in messages if m.startswith("page")])

    def test_pages_without_an_output_are_refused_alike(self):
        # The filter takes these pages, but what it makes of them has no
        # meaning to write: decode refuses them, verify does not verify them,
        # info says so, by one check.
        cmyk = self.fixture("cmyk.tif", "--photometric", 5, "--samples", 4, "--pages", 2)
        half = self.path("half.tif")
        tifffile.imwrite(half, (np.arange(32 * 64, dtype=np.float16).reshape(32, 64) / 100), compression="zlib")
        cases = [(cmyk, "the filter dropped the fourth sample (black) of the CMYK pixels"),
                 (half, "floating-point samples delivered as 8 bits cannot be written")]
        for source, message in cases:
            with self.subTest(source=os.path.basename(source)):
                for output in ("out.tif", "out.png"):
                    self.assert_fails(["decode", source, self.path(output)], "page 1: " + message)
                status, out, err = run("verify", source)
                self.assertEqual(status, 1, out + err)
                self.assertIn("page 1: NOT VERIFIED: " + message, out)
                self.assertIn("0 of", out)
                status, out, err = run("info", source)
                self.assertEqual(status, 0, err)
                self.assertIn("  output        refused: " + message, out)
                self.assertIn("filter gives", out)
                self.assertNotIn("tags kept", out)

    def test_broken_strips(self):
        # Messages count strips from 1, as pages: strip 2 is the second
        # (libtiff's strip 1).
        # Strip 2 cut to half its bytes: the zlib stream never ends.
        truncated = self.fixture("truncated.tif", "--rows", 8)
        with open(truncated, "rb") as f:
            counts = get_tag(f.read(), 0, 279)
        set_tag(truncated, 0, 279, [counts[0], counts[1] // 2] + counts[2:])
        self.assert_fails(["decode", truncated, self.path("out.tif")], "page 1, strip 2:", "truncated")

        # Page 2, strip 3 with a zlib header that names no Deflate method:
        # the filter fails on the first chunk, bytes 1 to its length.
        corrupt = self.fixture("corrupt.tif", "--rows", 8, "--pages", 3)
        with open(corrupt, "rb") as f:
            data = f.read()
            offsets, counts = get_tag(data, 1, 273), get_tag(data, 1, 279)
        patch_bytes(corrupt, offsets[2], b"\x00")
        for output in ("out.tif", "out.png"):
            with self.subTest(output=output):
                err = self.assert_fails(["decode", corrupt, self.path(output)], "page 2, strip 3:", "ErrDecode",
                                        "(-4702,", f"compressed bytes 1 to {counts[2]} of {counts[2]}:")
        status, out, err = run("verify", corrupt)
        self.assertEqual(status, 1)
        self.assertIn("page 1: ok", out)
        self.assertIn("page 2: FAILED: page 2, strip 3:", out)
        self.assertIn("page 3: ok", out)
        self.assertIn("2 of 3 pages match libtiff", out)

        # The last strip's bytes lie beyond the end of the file.
        short = self.fixture("short.tif", "--rows", 8)
        with open(short, "rb") as f:
            data = f.read()
        counts = get_tag(data, 0, 279)
        self.assertEqual(len(counts), 4)
        set_tag(short, 0, 279, counts[:-1] + [len(data) + 1000])
        self.assert_fails(["decode", short, self.path("out.png")], "page 1, strip 4:", "the file is truncated")

    def test_a_strip_whose_checksum_does_not_match(self):
        # Stored blocks (zlib level 0): one bit flipped in a data byte of
        # strip 2 still decodes, to wrong pixels; only the Adler-32 trailer
        # tells. decode and verify refuse it and write nothing; info has no
        # need to read the data.
        array = test_arrays()[(np.uint8, 3)]
        source = self.path("flipped.tif")
        tifffile.imwrite(source, array, compression="zlib", compressionargs={"level": 0}, rowsperstrip=8,
                         photometric="rgb")
        with open(source, "rb") as f:
            data = f.read()
        offsets = get_tag(data, 0, 273)
        self.assertEqual(data[offsets[1] + 2] & 0x06, 0)  # a stored block
        position = offsets[1] + 2 + 5 + 100
        patch_bytes(source, position, bytes([data[position] ^ 0x10]))
        message = "page 1, strip 2: the strip's data is corrupt: its checksum does not match"
        for threads in (1, 3):
            with self.subTest(threads=threads):
                err = self.assert_fails(["decode", "--threads", threads, source, self.path("out.tif")], message)
                self.assertNotIn("truncated", err)
                self.assertIn("ErrDecode", err)
                status, out, err = run("verify", "--threads", threads, source)
                self.assertEqual(status, 1, out + err)
                self.assertIn("page 1: FAILED: " + message, out)
                self.assertIn("0 of 1 page match libtiff", out)
        self.assertEqual(os.listdir(self.dir), ["flipped.tif"])
        # The same file with the bit back in place decodes.
        patch_bytes(source, position, bytes([data[position]]))
        self.assert_decodes_to(source, array, "out.tif")

    def test_a_strip_that_goes_on_past_a_full_block(self):
        # One strip of 8192 bytes (a full block of the filter) whose stream
        # holds 100 bytes more and then a block of type 3: the full block
        # arrives, and the filter fails on the compressed bytes after it.
        # The strip's last block is one shorter than a full one, so this is
        # not a checksum that does not match.
        data = bytes(range(256)) * 32 + bytes(100)
        stored = b"\x00" + struct.pack("<HH", len(data), len(data) ^ 0xFFFF) + data
        stream = b"\x78\x01" + stored + b"\x07\x00\x00\x00\x00"
        source = self.path("past.tif")
        write_repeated_tiff(source, 64, 128, samples=1, rows=128, stream=stream)
        message = "page 1, strip 1: the filter failed on compressed bytes 1 to"
        err = self.assert_fails(["decode", source, self.path("out.pam")], message, "ErrDecode")
        self.assertNotIn("checksum", err)
        status, out, err = run("verify", source)
        self.assertEqual(status, 1, out + err)
        self.assertIn("page 1: FAILED: " + message, out)
        self.assertNotIn("checksum", out)

    def test_unwritable_output_and_missing_filter(self):
        source = self.fixture("image.tif")
        self.assert_fails(["decode", source, self.path("no-such-dir/out.png")], "cannot write", "No such file")
        os.mkdir(self.path("taken.png"))
        self.assert_fails(["decode", source, self.path("taken.png")], "cannot write", "it is a directory")
        self.assert_fails(["decode", "--filter", self.path("missing.so"), source, self.path("out.png")],
                          "cannot load the filter")
        not_a_filter = self.path("libnot-a-filter.so")
        shutil.copy(os.path.join(os.path.dirname(ARGS.zelflate), "libzelflate.so"), not_a_filter)
        shutil.copy(source, self.path("notlib.so"))
        self.assert_fails(["verify", "--filter", self.path("notlib.so"), source], "cannot load the filter")
        host_library = os.path.join(ARGS.build_dir, "host", "libzeldfltz.so")
        self.assert_fails(["verify", "--filter", host_library, source], "is not a zelflate filter")
        # A working copy elsewhere, given with --filter, is used.
        status, out, err = run("verify", "--filter", not_a_filter, source)
        self.assertEqual(status, 0, err)

    def test_verify_fails_unless_every_page_matches(self):
        deflate = self.fixture("deflate.tif")
        lzw = self.fixture("lzw.tif", "--compression", 5)
        mixed = self.path("mixed.tif")
        subprocess.run([ARGS.tiffcp, deflate, lzw, mixed], check=True)
        status, out, err = run("verify", mixed)
        self.assertEqual(status, 1, out + err)
        self.assertIn("page 1: ok", out)
        self.assertIn("page 2: NOT VERIFIED: compression 5 (LZW)", out)
        self.assertIn("1 of 2 pages match libtiff", out)
        status, out, err = run("verify", "--page", 1, mixed)
        self.assertEqual(status, 0, out + err)
        status, out, err = run("verify", "--page", 3, mixed)
        self.assertEqual(status, 1)
        self.assertIn("has 2 pages, not 3", err)


class Threads(ToolTest):
    """Outputs are the same bytes whatever the number of threads, on strips,
    tiles and several pages, and so are the errors."""

    def test_outputs_identical_for_any_number_of_threads(self):
        cases = {
            "strips": self.fixture("strips.tif", "--width", 700, "--height", 301, "--bits", 16, "--samples", 4,
                                   "--rows", 3),
            "tiles": self.fixture("tiles.tif", "--width", 333, "--height", 250, "--tile", 64, 16, "--samples", 3),
            "pages": self.fixture("pages.tif", "--width", 200, "--height", 97, "--rows", 2, "--pages", 4,
                                  "--bits", 16, "--samples", 1),
            "one-strip": self.fixture("one-strip.tif", "--width", 100, "--height", 50),
        }
        for name, source in cases.items():
            for output in ("tif", "pam", "png"):
                # Small bands: many bands, only a few held at once, so that
                # workers wait for the writer; and the default bands.
                for band in (["--band-bytes", 5000], []):
                    outputs = {}
                    for threads in (1, 2, 7):
                        with self.subTest(source=name, output=output, band=band, threads=threads):
                            target = self.path(f"{name}-{threads}.{output}")
                            status, out, err = run("decode", "--quiet", "--threads", threads, *band, source, target)
                            self.assertEqual(status, 0, err)
                            files = sorted(f for f in os.listdir(self.dir) if f.startswith(f"{name}-{threads}"))
                            outputs[threads] = [open(self.path(f), "rb").read() for f in files]
                            for f in files:
                                os.unlink(self.path(f))
                    self.assertEqual(outputs[1], outputs[2], f"{name} {output} {band}")
                    self.assertEqual(outputs[1], outputs[7], f"{name} {output} {band}")
            for threads in (1, 2, 7):
                with self.subTest(source=name, verify=threads):
                    status, out, err = run("verify", "--threads", threads, "--band-bytes", 5000, source)
                    self.assertEqual(status, 0, out + err)
        # The pixels are right too: against the fixture's own oracle.
        tiles, expect = self.fixture("tiles-expect.tif", "--width", 333, "--height", 250, "--tile", 64, 16,
                                     expect=True)
        self.assert_decodes_to(tiles, np.fromfile(expect, dtype=np.uint8).reshape(250, 333, 3), "tiles.pam")

    def test_the_same_error_whatever_the_number_of_threads(self):
        # Strips 6 and 21 of 40 are corrupt: the first in order is reported,
        # and nothing is written.
        source = self.fixture("corrupt.tif", "--width", 300, "--height", 80, "--rows", 2)
        with open(source, "rb") as f:
            offsets = get_tag(f.read(), 0, 273)
        patch_bytes(source, offsets[20], b"\x00")
        patch_bytes(source, offsets[5], b"\x00")
        messages = set()
        for threads in (1, 2, 7):
            for band in (["--band-bytes", 2000], []):
                status, out, err = run("decode", "--threads", threads, *band, source, self.path("out.tif"))
                self.assertEqual(status, 1, err)
                self.assertIn("page 1, strip 6:", err)
                messages.add(err)
                self.assertEqual(os.listdir(self.dir), ["corrupt.tif"])
        self.assertEqual(len(messages), 1, messages)

    def test_a_damaged_strip_stays_in_its_strip(self):
        # 30 strips of 2 rows; strip 8 (libtiff's 7) replaced by a stream of
        # more than the strip holds: one that ends later, and one made with
        # sync flushes only, which never ends. libtiff takes the strip's bytes of both, and
        # so does the program, with a note; every other strip is exact, at
        # any number of threads. Strip 8 cut short fails the page, naming it.
        rng = np.random.default_rng(26)
        array = (np.arange(61 * 3)[None, :] + np.arange(60)[:, None] * 5 % 256).astype(np.uint8)
        array = ((array + rng.integers(0, 3, size=array.shape)) % 256).astype(np.uint8).reshape(60, 61, 3)
        original = self.path("original.tif")
        tifffile.imwrite(original, array, compression="zlib", predictor=True, rowsperstrip=2, photometric="rgb")
        with open(original, "rb") as f:
            data = f.read()
        offsets, counts = get_tag(data, 0, 273), get_tag(data, 0, 279)
        stored = zlib.decompress(data[offsets[7]:offsets[7] + counts[7]])
        extra = rng.integers(0, 256, size=20000, dtype=np.uint8).tobytes()
        unending = zlib.compressobj(6)
        streams = {
            "longer": zlib.compress(stored + extra),
            "unending": unending.compress(stored + extra) + unending.flush(zlib.Z_SYNC_FLUSH),
            "cut": unending.compress(b"") or zlib.compress(stored)[:counts[7] // 2],
        }
        for name, stream in streams.items():
            source = self.path(name + ".tif")
            with open(source, "wb") as f:
                f.write(data + stream)
            set_tag(source, 0, 273, offsets[:7] + [len(data)] + offsets[8:])
            set_tag(source, 0, 279, counts[:7] + [len(stream)] + counts[8:])
            outputs = set()
            for threads in (1, 2, 4):
                with self.subTest(stream=name, threads=threads):
                    target = self.path(f"{name}-{threads}.pam")
                    status, out, err = run("decode", "--threads", threads, "--band-bytes", 2000, source, target)
                    verified, vout, verr = run("verify", "--threads", threads, "--band-bytes", 2000, source)
                    if name == "cut":
                        self.assertEqual(status, 1, err)
                        self.assertIn("page 1, strip 8: the strip's zlib stream is truncated", err)
                        self.assertIn("page 1: FAILED: page 1, strip 8:", vout)
                        outputs.add(err)
                        continue
                    self.assertEqual(status, 0, err)
                    self.assertIn("note: page 1, strip 8: its zlib stream ", err)
                    self.assertIn("the strip's bytes were taken, as libtiff takes them", err)
                    decoded = read_pnm(target)[0]
                    self.assertTrue(np.array_equal(decoded, array), f"{name}, {threads} threads: pixels differ")
                    outputs.add(open(target, "rb").read())
                    self.assertEqual(verified, 0, vout + verr)
                    self.assertIn("identical to libtiff (note: page 1, strip 8", vout)
            self.assertEqual(len(outputs), 1, name)

    def test_thread_option(self):
        source = self.fixture("image.tif")
        for bad in ("0", "-1", "x", "2000"):
            with self.subTest(threads=bad):
                status, out, err = run("decode", "--threads", bad, source, self.path("out.tif"))
                self.assertEqual(status, 2, err)
                self.assertIn("--threads takes", err)
        status, out, err = run("--help")
        self.assertIn("--threads N", out)
        self.assertIn(f"here {len(os.sched_getaffinity(0))}", out)


class Memory(ToolTest):
    """Peak memory depends on the band size and the threads, not on the size
    of the image: a 1 GB page decodes in well under 200 MB."""

    def setUp(self):
        super().setUp()
        with open(ARGS.zelflate, "rb") as f:
            if f.read(2) == b"#!":
                # A wrapper script (such as valgrind's, scripts/valgrind.sh
                # -t): the peak would be the wrapper's.
                self.skipTest("the program runs under a wrapper")

    def assert_peak_under(self, args, limit):
        status, err, peak = run_peak(*args)
        self.assertEqual(status, 0, err)
        self.assertLess(peak, limit, f"zelflate {' '.join(map(str, args))}: peak {peak / 1e6:.1f} MB")
        return peak

    def test_large_pages_in_bounded_memory(self):
        limit = 200 * 1000 * 1000
        strips = self.path("strips.tif")
        size = write_repeated_tiff(strips, 12000, 28000, rows=16)
        self.assertGreater(size, 1000 * 1000 * 1000)
        self.assertLess(os.path.getsize(strips), 10 * 1000 * 1000)
        self.assert_peak_under(["decode", "--quiet", "--format", "pam", strips, "-"], limit)
        self.assert_peak_under(["decode", "--quiet", "--threads", 2, "--format", "tif", strips, "-"], limit)
        self.assert_peak_under(["verify", "--quiet", strips], limit)

        tiles = self.path("tiles.tif")
        size = write_repeated_tiff(tiles, 8192, 8192, tile=(512, 256))
        self.assertGreater(size, 200 * 1000 * 1000)
        out = self.path("tiles-out.tif")
        self.assert_peak_under(["decode", "--quiet", tiles, out], limit)
        self.assertEqual(os.path.getsize(out) // 1000000, size // 1000000)
        os.unlink(out)
        self.assert_peak_under(["decode", "--quiet", "--png-level", 0, "--format", "png", tiles, "-"], limit)

    def test_the_input_read_is_not_kept(self):
        # 144 MB of noise in stored blocks: every strip is distinct, so an
        # input kept in memory once read (a mapped file's pages) would show
        # in the resident set, in decode as in verify.
        rng = np.random.default_rng(12)
        noise = self.path("noise.tif")
        tifffile.imwrite(noise, rng.integers(0, 256, size=(8000, 6000, 3), dtype=np.uint8), compression="zlib",
                         compressionargs={"level": 0}, rowsperstrip=32, photometric="rgb", metadata=None)
        self.assertGreater(os.path.getsize(noise), 144 * 1000 * 1000)
        limit = 100 * 1000 * 1000
        self.assert_peak_under(["decode", "--quiet", "--format", "tif", noise, "-"], limit)
        self.assert_peak_under(["decode", "--quiet", "--threads", 1, noise, self.path("out.tif")], limit)
        os.unlink(self.path("out.tif"))
        self.assert_peak_under(["verify", "--quiet", noise], limit)

    def test_a_failed_allocation_is_memory_not_corrupt_data(self):
        # ZEL_TEST_FAIL_ALLOCATION makes the N-th HostAlloc fail (N+: every
        # one from the N-th on): in MsgOpen or in the middle of a stream,
        # where the filter answers ErrDecode.
        source = self.fixture("strips.tif", "--rows", 4, "--width", 300, "--height", 60, "--bits", 16,
                              "--samples", 4)
        reference = self.path("reference.pam")
        self.assertEqual(run("decode", "--quiet", source, reference)[0], 0)
        expected = open(reference, "rb").read()
        failures = 0
        for threads in (["--threads", 1], ["--threads", 4]):
            for n in ("1", "2", "3", "5", "9", "3+", "9+", "14+"):
                with self.subTest(threads=threads, fail=n):
                    env = dict(os.environ, ZEL_TEST_FAIL_ALLOCATION=n)
                    target = self.path("out.pam")
                    status, out, err = run("decode", "--quiet", *threads, source, target, env=env)
                    if "+" not in n:
                        # One failure: the worker takes its strip again, or
                        # another does; the output is the same.
                        self.assertEqual((status, err), (0, ""))
                        self.assertTrue(open(target, "rb").read() == expected, "the output differs")
                        os.unlink(target)
                    else:
                        failures += 1
                        self.assertEqual(status, 1, err)
                        self.assertRegex(err, r"^zelflate: cannot decode .*: page 1, strip \d+: out of memory")
                        self.assertNotRegex(err, r"corrupt\b|failed on compressed bytes")
                        self.assertEqual(sorted(os.listdir(self.dir)), ["reference.pam", "strips.tif"])
                    status, out, err = run("verify", "--quiet", *threads, source, env=env)
                    self.assertEqual(status, 0 if "+" not in n else 1, out + err)
                    self.assertNotIn("MISMATCH", out)
        self.assertEqual(failures, 6)

    def test_a_strip_given_back_while_memory_is_short(self):
        # A worker short of memory gives its strip back for another to take
        # and stops. What it frees may be taken by the others at once, so the
        # giving back allocates nothing: given_back.cpp, preloaded, makes a
        # worker's next allocation fail after it has freed a block of 1 KB
        # or more. With the filter's allocations failing from the N-th on,
        # decode fails, naming memory; it never ends in std::terminate.
        if ARGS.sanitize:
            self.skipTest("the ASan runtime must come first among the libraries, before a preloaded one")
        source = self.fixture("strips.tif", "--rows", 16, "--width", 300, "--height", 160, "--bits", 16,
                              "--samples", 4)
        with open(source, "rb") as f:
            self.assertGreater(min(get_tag(f.read(), 0, 279)), 1024)
        reference = self.path("reference.pam")
        self.assertEqual(run("decode", "--quiet", source, reference)[0], 0)
        target = self.path("out.pam")
        given_back = {"LD_PRELOAD": ARGS.given_back, "ZEL_TEST_GIVEN_BACK": "1024"}
        status, out, err = run("decode", "--quiet", "--threads", 4, source, target,
                               env=dict(os.environ, **given_back))
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(open(target, "rb").read() == open(reference, "rb").read(), "the output differs")
        os.unlink(target)
        for n in ("3+", "9+", "14+", "20+"):
            with self.subTest(fail=n):
                env = dict(os.environ, ZEL_TEST_FAIL_ALLOCATION=n, **given_back)
                status, out, err = run("decode", "--quiet", "--threads", 4, source, target, env=env)
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"^zelflate: cannot decode .*: page 1, strip \d+: out of memory")
                self.assertEqual(sorted(os.listdir(self.dir)), ["reference.pam", "strips.tif"])

    def test_a_page_too_large_is_refused_with_its_size(self):
        # One strip of 2^31 rows of 2^16 pixels: no machine holds it.
        huge = self.path("huge.tif")
        write_repeated_tiff(huge, 65536, 2 ** 31 - 1, samples=1, rows=2 ** 31 - 1, stream=zlib.compress(b"\0" * 1000))
        status, out, err = run("decode", "--format", "pam", huge, "-")
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"page 1 cannot be held in memory: its strips hold 140737488\.3 MB decoded \(65536 x "
                              r"2147483647 pixels\), and decoding needs [\d.]+ MB where [\d.]+ MB are available")
        self.assertNotIn("out of memory", err)


# Tags that place a picture on the earth (GeoTIFF) and GDAL's, with the
# types GDAL writes them with.
GEO_TAGS = [(33550, "d", 3, (0.5, 0.5, 0.0), True),
            (33922, "d", 6, (0.0, 0.0, 0.0, 440720.0, 3751320.0, 0.0), True),
            (34264, "d", 16, (0.5, 0, 0, 440720.0, 0, -0.5, 0, 3751320.0, 0, 0, 0, 0, 0, 0, 0, 1), True),
            (34735, "H", 16, (1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32611), True),
            (34736, "d", 2, (6378137.0, 298.257223563), True),
            (34737, "s", 0, "WGS 84 / UTM zone 11N|", True),
            (42112, "s", 0, '<GDALMetadata><Item name="STATISTICS_MEAN" sample="0">12.5</Item></GDALMetadata>', True),
            (42113, "s", 0, "0", True),
            (65000, "s", 0, "another program's private tag", True)]
GEO_CODES = [33550, 33922, 34264, 34735, 34736, 34737]
GDAL_CODES = [42112, 42113]
PRIVATE = 65000


class Tags(ToolTest):
    """A TIFF output keeps every tag of its input page that is still true of
    it, value for value, and leaves out the others; PNG keeps the profile,
    the resolution and the description."""

    def assert_kept(self, source, output, page, kept, left_out):
        given, got = raw_tags(source, page), raw_tags(output, page)
        for code in kept:
            with self.subTest(page=page, kept=code):
                self.assertIn(code, given)
                self.assertEqual(got.get(code), given[code])
        for code in left_out:
            with self.subTest(page=page, left_out=code):
                self.assertNotIn(code, got)
        return got

    def test_geotiff_with_an_overview(self):
        rng = np.random.default_rng(3)
        for dtype, layout in [(np.uint8, {"rowsperstrip": 8}), (np.uint16, {"tile": (16, 16)})]:
            with self.subTest(dtype=dtype.__name__):
                top = rng.integers(0, 200, size=(48, 64, 3)).astype(dtype)
                extra = list(GEO_TAGS)
                if dtype == np.uint16:
                    extra += [(340, "H", 3, (0, 0, 0), True), (341, "H", 3, (60000, 60000, 60000), True),
                              (280, "H", 3, (0, 0, 0), True), (281, "H", 3, (60000, 60000, 60000), True)]
                source = self.path(f"geo-{dtype.__name__}.tif")
                with tifffile.TiffWriter(source) as tif:
                    tif.write(top, compression="zlib", predictor=True, photometric="rgb", metadata=None,
                              extratags=extra, **layout)
                    tif.write(top[::2, ::2], compression="zlib", predictor=True, photometric="rgb", metadata=None,
                              subfiletype=1, extratags=GEO_TAGS[:6], **layout)
                self.assert_verified([source], pages=[2])
                out = self.path(f"geo-{dtype.__name__}-out.tif")
                status, stdout, err = run("decode", source, out)
                self.assertEqual(status, 0, err)
                eight = dtype == np.uint8
                left_out = [PRIVATE] + ([] if eight else GDAL_CODES + [280, 281, 340, 341])
                self.assertEqual(err.count("tags left out"), 1, err)
                self.assertIn("tag 65000 (a private tag", err)
                self.assertNotIn("Predictor", err)  # the note names only what the picture loses
                got = self.assert_kept(source, out, 0, GEO_CODES + (GDAL_CODES if eight else []), left_out)
                self.assertNotIn(254, got)  # the main image is not marked as a page of a document
                overview = self.assert_kept(source, out, 1, GEO_CODES, [PRIVATE])
                self.assertEqual(overview[254], (4, 1, struct.pack("<I", 1)))  # still a reduced-resolution image
                with tifffile.TiffFile(out) as tif:
                    self.assertTrue(np.array_equal(tif.pages[0].asarray(), reduce(top)))
                    self.assertTrue(np.array_equal(tif.pages[1].asarray(), reduce(top[::2, ::2])))

                status, stdout, err = run("info", source)
                self.assertEqual(status, 0, err)
                pages = stdout.split("\npage ")
                geo = ("ModelPixelScale, ModelTiepoint, ModelTransformation, GeoKeyDirectory, GeoDoubleParams, "
                       "GeoAsciiParams")
                self.assertRegex(pages[1], r"tags kept     .*" + geo)
                self.assertRegex(pages[2], r"tags kept     NewSubfileType, .*" + geo)
                self.assertIn("tag 65000 (a private tag this program does not know; --keep-unknown-tags copies it)",
                              pages[1])
                if not eight:
                    self.assertIn("GDALNoData (the nodata value of 16-bit samples, which no 8-bit sample equals)",
                                  pages[1])
                    self.assertIn("GDALMetadata (none of its items stays true: its statistics left out", pages[1])
                self.assertNotIn("tag 65000", pages[2])
                self.assertRegex(pages[2], r"tags left out .*Predictor \(describes the input's storage\)")

                keep = self.path(f"geo-{dtype.__name__}-keep.tif")
                status, stdout, err = run("decode", "--quiet", "--keep-unknown-tags", source, keep)
                self.assertEqual((status, err), (0, ""))
                self.assert_kept(source, keep, 0, GEO_CODES + [PRIVATE], [] if eight else GDAL_CODES)

    def test_description_profile_and_metadata(self):
        from PIL import ImageCms
        profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
        xmp = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
        texts = {271: "Maker", 272: "Model 7", 315: "An Artist", 316: "a host", 33432: "(c) nobody", 285: "first"}
        extra = [(code, "s", 0, text, True) for code, text in texts.items()]
        # Rationals that a float holds exactly: libtiff keeps these tags as floats.
        extra += [(318, "2I", 2, (1, 2, 3, 4), True), (319, "2I", 6, (1, 2, 1, 4, 1, 8, 3, 4, 5, 8, 1, 16), True),
                  (532, "2I", 6, (0, 1, 65535, 1, 0, 1, 65535, 1, 0, 1, 65535, 1), True)]
        extra += [(274, "H", 1, 6, True), (34675, 7, len(profile), profile, True), (700, 1, len(xmp), xmp, True),
                  (33723, 7, 8, b"\x1c\x02\x00\x00\x02\x00\x04\x00", True),
                  (34377, 1, 12, b"8BIM\x04\x04\x00\x00\x00\x00\x00\x00", True)]
        rng = np.random.default_rng(4)
        picture = rng.integers(0, 65535, size=(30, 40, 4)).astype(np.uint16)
        source = self.path("described.tif")
        tifffile.imwrite(source, picture, compression="zlib", predictor=True, photometric="rgb", extrasamples=[2],
                         metadata=None, description="a test picture", software="zelflate tests",
                         datetime="2024:01:02 03:04:05", resolution=(300, 300), resolutionunit="INCH",
                         extratags=extra)
        out = self.path("described-out.tif")
        status, stdout, err = run("decode", source, out)
        self.assertEqual(status, 0, err)
        kept = [270, 271, 272, 274, 285, 305, 306, 315, 316, 318, 319, 700, 33432, 33723, 34377, 34675]
        got = self.assert_kept(source, out, 0, kept, [338, 532])
        self.assertEqual((got[258][1], got[277][2]), (3, struct.pack("<H", 3)))
        png = self.path("described.png")
        status, stdout, err = run("decode", "--quiet", source, png)
        self.assertEqual(status, 0, err)
        image = Image.open(png)
        self.assertEqual(image.info.get("icc_profile"), profile)
        self.assertEqual(image.info.get("Description"), "a test picture")
        self.assertEqual(tuple(round(v) for v in image.info.get("dpi")), (300, 300))
        self.assertTrue(np.array_equal(np.asarray(image), reduce(picture)))

    def test_tags_of_unusual_types_and_counts(self):
        # Each a known tag stored with another type or count than usual, or
        # an unknown one: the output is written, and readable.
        cases = [(274, "I", 1, 3), (274, "B", 1, 3), (305, "B", 5, b"text\0"), (700, 7, 4, b"<x/>"),
                 (318, "2I", 1, (1, 2)), (530, "H", 1, 1), (530, "B", 2, (1, 1)), (34735, "I", 4, (1, 1, 0, 0)),
                 (33550, "f", 3, (1.0, 1.0, 0.0)), (34737, "B", 3, b"ab\0"), (65001, "d", 2, (0.5, 2.0)),
                 (65002, "Q", 1, 7), (65003, "2i", 1, (-1, 3)), (33723, "I", 2, (1, 2)), (34675, "H", 2, (1, 2))]
        rng = np.random.default_rng(6)
        picture = rng.integers(0, 255, size=(8, 9, 3)).astype(np.uint8)
        for code, dtype, count, value in cases:
            with self.subTest(tag=code, dtype=dtype, count=count):
                source = self.path("odd.tif")
                tifffile.imwrite(source, picture, compression="zlib", photometric="rgb", metadata=None,
                                 extratags=[(code, dtype, count, value, True)])
                for keep in ([], ["--keep-unknown-tags"]):
                    out = self.path("odd-out.tif")
                    status, stdout, err = run("decode", "--quiet", *keep, source, out)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(np.array_equal(tifffile.imread(out), picture))
                    os.unlink(out)
                status, stdout, err = run("info", source)
                self.assertEqual(status, 0, err)

    def info_tag_lines(self, source):
        """The "tags kept" and "tags left out" lines of `info` for page 1."""
        status, stdout, err = run("info", source)
        self.assertEqual(status, 0, err)
        kept = re.search(r"^  tags kept     (.*)$", stdout, re.M)
        left_out = re.search(r"^  tags left out (.*)$", stdout, re.M)
        return kept[1] if kept else "", left_out[1] if left_out else ""

    def test_values_per_sample_and_a_dropped_sample(self):
        # MinSampleValue, MaxSampleValue and their S forms hold a value per
        # sample: untrue once a fourth sample is dropped, as once 16 bits
        # become 8, and true of an 8-bit RGB page, which loses nothing.
        rng = np.random.default_rng(9)
        codes = [280, 281, 340, 341]
        for dtype, samples, kept, reason in [(np.uint8, 3, True, None),
                                             (np.uint8, 4, False, "has a value for the dropped fourth sample"),
                                             (np.uint16, 3, False, "describes 16-bit sample values")]:
            with self.subTest(dtype=dtype.__name__, samples=samples):
                picture = rng.integers(0, 200, size=(10, 12, samples)).astype(dtype)
                kind = "B" if dtype == np.uint8 else "H"
                # libtiff takes one value for every sample.
                extra = [(280, "H", samples, (1,) * samples, True), (281, "H", samples, (190,) * samples, True),
                         (340, kind, samples, (2,) * samples, True), (341, kind, samples, (180,) * samples, True)]
                source = self.path(f"per-sample-{samples}-{dtype.__name__}.tif")
                tifffile.imwrite(source, picture, compression="zlib", photometric="rgb", metadata=None,
                                 extrasamples=[2] if samples == 4 else None, extratags=extra)
                out = self.path("per-sample-out.tif")
                status, stdout, err = run("decode", "--quiet", source, out)
                self.assertEqual(status, 0, err)
                self.assert_kept(source, out, 0, codes if kept else [], [] if kept else codes)
                self.assertTrue(np.array_equal(tifffile.imread(out), reduce(picture)))
                kept_line, left_out_line = self.info_tag_lines(source)
                for name in ("MinSampleValue", "MaxSampleValue", "SMinSampleValue", "SMaxSampleValue"):
                    if kept:
                        self.assertIn(name, kept_line.split(", "))
                    else:
                        self.assertIn(f"{name} ({reason}", left_out_line)

    def test_entries_not_copied_as_they_stand(self):
        # A private tag of IFD8 values (offsets into the input) even with
        # --keep-unknown-tags; a known tag of count 0; and an entry that the
        # directory repeats, taken once, the first, as libtiff takes it.
        rng = np.random.default_rng(10)
        picture = rng.integers(0, 255, size=(8, 9, 3)).astype(np.uint8)
        source = self.path("entries.tif")
        tifffile.imwrite(source, picture, compression="zlib", photometric="rgb", metadata=None,
                         extratags=[(271, "s", 0, "Maker", True), (315, "s", 0, "first", True),
                                    (316, "s", 0, "second", True), (65010, 18, 1, 4096, True),
                                    (65011, "I", 2, (5, 6), True)])
        with open(source, "rb") as f:
            data = bytearray(f.read())
        _, offsets = ifd_offsets(data)
        for i in range(struct.unpack_from("<H", data, offsets[0])[0]):
            entry = offsets[0] + 2 + 12 * i
            number = struct.unpack_from("<H", data, entry)[0]
            if number == 271:
                struct.pack_into("<I", data, entry + 4, 0)  # Make of count 0
            elif number == 316:
                struct.pack_into("<H", data, entry, 315)  # a second Artist
        with open(source, "wb") as f:
            f.write(data)
        for keep in ([], ["--keep-unknown-tags"]):
            with self.subTest(keep=keep):
                out = self.path("entries-out.tif")
                status, stdout, err = run("decode", *keep, source, out)
                self.assertEqual(status, 0, err)
                got = raw_tags(out, 0)
                self.assertNotIn(271, got)
                self.assertNotIn(65010, got)
                self.assertEqual(got[315], (2, 6, b"first\0"))
                self.assertNotIn(316, got)
                self.assertEqual(65011 in got, bool(keep))
                self.assertIn("Make (an empty or oversized value)", err)
                self.assertIn("tag 65010 (an offset into the input file)", err)
                self.assertTrue(np.array_equal(tifffile.imread(out), picture))
                os.unlink(out)
        kept_line, left_out_line = self.info_tag_lines(source)
        self.assertEqual(kept_line.split(", ").count("Artist"), 1, kept_line)
        self.assertNotIn("Make", kept_line)
        self.assertIn("Make (an empty or oversized value)", left_out_line)

    def test_values_in_either_byte_order_classic_and_bigtiff(self):
        # Values of 1 to 16 bytes: within the entry (up to 4 bytes in a
        # classic TIFF, up to 8 in a BigTIFF) or beside the directory, in
        # either byte order. Rationals keep their numerator first.
        rng = np.random.default_rng(11)
        picture = rng.integers(0, 255, size=(8, 9, 3)).astype(np.uint8)
        extra = [(271, "s", 0, "Maker", True), (272, "s", 0, "Model 7", True), (274, "H", 1, 6, True),
                 (286, "2I", 1, (3, 4), True), (287, "2I", 1, (1, 8), True),
                 (318, "2I", 2, (1, 2, 3, 4), True)]
        for order in "<>":
            for bigtiff in (False, True):
                with self.subTest(order=order, bigtiff=bigtiff):
                    source = self.path("order.tif")
                    tifffile.imwrite(source, picture, compression="zlib", photometric="rgb", metadata=None,
                                     byteorder=order, bigtiff=bigtiff, extratags=extra)
                    out = self.path("order-out.tif")
                    status, stdout, err = run("decode", "--quiet", source, out)
                    self.assertEqual((status, err), (0, ""))
                    with tifffile.TiffFile(out) as tif:
                        tags = {code: tag.value for code, tag in tif.pages[0].tags.items()}
                        self.assertTrue(np.array_equal(tif.pages[0].asarray(), picture))
                    self.assertEqual(tags.get(271), "Maker")
                    self.assertEqual(tags.get(272), "Model 7")
                    self.assertEqual(tags.get(274), 6)
                    for code, want in [(286, [0.75]), (287, [0.125]), (318, [0.5, 0.75])]:
                        got = tags.get(code)
                        self.assertIsNotNone(got, code)
                        self.assertEqual([got[i] / got[i + 1] for i in range(0, len(got), 2)], want, code)

    def test_pages_marked_and_numbered(self):
        # The pages of a plain document of several pages are marked as pages
        # (NewSubfileType 2) and numbered from 0 (PageNumber n, count); one
        # page is not a document of pages; a reduced-resolution image or a
        # mask among the pages keeps its kind and leaves every page unmarked.
        rng = np.random.default_rng(12)
        picture = rng.integers(0, 255, size=(6, 7, 3)).astype(np.uint8)
        cases = [("one page", [0]), ("two pages", [0, 0]), ("three pages", [0, 0, 0]),
                 ("a mask", [0, 4, 0]), ("an overview", [0, 1])]
        for name, kinds in cases:
            with self.subTest(name):
                source = self.path("pages.tif")
                with tifffile.TiffWriter(source) as tif:
                    for kind in kinds:
                        # (tifffile's subfiletype takes no mask of RGB samples)
                        tif.write(picture, compression="zlib", photometric="rgb", metadata=None,
                                  extratags=[(254, "I", 1, kind, True)] if kind else [])
                out = self.path("pages-out.tif")
                status, stdout, err = run("decode", "--quiet", source, out)
                self.assertEqual(status, 0, err)
                marked = len(kinds) > 1 and all(kind == 0 for kind in kinds)
                for page, kind in enumerate(kinds):
                    got = raw_tags(out, page)
                    if marked:
                        self.assertEqual(got.get(254), (4, 1, struct.pack("<I", 2)), page)
                        self.assertEqual(got.get(297), (3, 2, struct.pack("<HH", page, len(kinds))), page)
                    else:
                        self.assertNotIn(297, got)
                        if kind == 0:
                            self.assertNotIn(254, got)
                        else:
                            self.assertEqual(got.get(254), (4, 1, struct.pack("<I", kind)), page)
                os.unlink(out)


class Planar(ToolTest):
    """Pages stored plane by plane go through the filter one plane at a time
    and come out interleaved, on any number of threads, in bounded bands."""

    def test_planes_in_strips_and_tiles(self):
        cases = [(bits, predictor, samples, layout)
                 for bits in (8, 16) for predictor in (1, 2) for samples in (1, 3, 4)
                 for layout in (["--rows", 5], ["--tile", 32, 16])]
        for bits, predictor, samples, layout in cases:
            with self.subTest(bits=bits, predictor=predictor, samples=samples, layout=layout[0]):
                name = f"planar-{bits}-{predictor}-{samples}-{layout[0][2:]}.tif"
                source, expect = self.fixture(name, "--planar", 2, "--bits", bits, "--predictor", predictor,
                                              "--samples", samples, *layout, "--width", 70, "--height", 41,
                                              "--pages", 2, expect=True)
                kept = 3 if samples == 4 else samples
                pixels = np.fromfile(expect, dtype=np.uint8).reshape(2, 41, 70, kept)
                for options in ([], ["--threads", 1], ["--threads", 3, "--band-bytes", 1]):
                    status, out, err = run("verify", *options, source)
                    self.assertEqual(status, 0, out + err)
                    self.assertIn("2 of 2 pages match libtiff", out)
                    target = self.path("out.tif")
                    status, out, err = run("decode", "--quiet", *options, source, target)
                    self.assertEqual(status, 0, err)
                    with tifffile.TiffFile(target) as tif:
                        for page in range(2):
                            decoded = tif.pages[page].asarray()
                            self.assertTrue(np.array_equal(decoded.reshape(pixels[page].shape), pixels[page]))
                    os.unlink(target)

    def test_tifffile_planes_and_info(self):
        rng = np.random.default_rng(8)
        planes = rng.integers(0, 65535, size=(3, 50, 90)).astype(np.uint16)
        source = self.path("separate.tif")
        tifffile.imwrite(source, planes, compression="zlib", predictor=True, photometric="rgb",
                         planarconfig="separate", rowsperstrip=7, metadata=None)
        self.assert_verified([source], pages=[1])
        self.assert_decodes_to(source, reduce(np.moveaxis(planes, 0, -1)), output="separate.png")
        status, out, err = run("info", source)
        self.assertEqual(status, 0, err)
        self.assertIn("8 strips of 7 rows, in each of 3 planes (planar configuration 2)", out)
        self.assertIn("filter gets   ImageWidth 90, BitsPerSample 16, SamplesPerPixel 1, Predictor 2", out)
        self.assertIn("the host interleaves the 3 planes into 3 samples of 8 bits per pixel", out)
        # Samples the filter passes as they are: 32-bit floating point, two planes.
        floats = rng.random(size=(2, 20, 33)).astype(np.float32)
        source = self.path("floats.tif")
        tifffile.imwrite(source, floats, compression="zlib", photometric="minisblack", planarconfig="separate",
                         extrasamples=[0], tile=(16, 16), metadata=None)
        self.assert_verified([source], pages=[1])
        self.assert_decodes_to(source, np.moveaxis(floats, 0, -1), output="floats-out.tif")


GDAL_TYPES = {np.uint8: gdal.GDT_Byte, np.uint16: gdal.GDT_UInt16, np.int16: gdal.GDT_Int16,
              np.float32: gdal.GDT_Float32}


def gdal_write(path, array, options, nodata=None, blocks=None, **settings):
    """Writes `array` (rows, columns[, bands]) with GDAL's GTiff driver and
    the creation options given; with `blocks`, only those (x, y, width,
    height) windows are written, the rest left to SPARSE_OK. `settings` are
    set on the dataset (metadata, colour interpretation, scale, ...)."""
    bands = 1 if array.ndim == 2 else array.shape[2]
    planes = array[:, :, None] if array.ndim == 2 else array
    dataset = gdal.GetDriverByName("GTiff").Create(path, array.shape[1], array.shape[0], bands,
                                                   GDAL_TYPES[array.dtype.type], options)
    for key, value in settings.get("metadata", {}).items():
        dataset.SetMetadataItem(key, value)
    for b in range(bands):
        band = dataset.GetRasterBand(b + 1)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        for what, values in settings.get("band", {}).items():
            if what == "colour":
                band.SetColorInterpretation(values[b])
            elif what == "description":
                band.SetDescription(values[b])
            elif what == "scale":
                band.SetScale(values[b])
            elif what == "offset":
                band.SetOffset(values[b])
            elif what == "statistics":
                band.SetStatistics(*values[b])
            else:
                band.SetMetadataItem(what, values[b])
        for x, y, w, h in blocks or [(0, 0, array.shape[1], array.shape[0])]:
            band.WriteArray(planes[y:y + h, x:x + w, b], x, y)
    dataset = None
    return path


class Gis(ToolTest):
    """GeoTIFFs and microscopy files as GDAL and tifffile write them: sparse
    strips and tiles, GDAL's metadata of 16-bit data, SubIFD pyramids and
    OME-XML. Each output is compared with its input by GDAL (gdalinfo -json)
    or tifffile, pixels and tags."""

    def assert_gdal_kept(self, source, target, bits_reduced, bands_kept):
        """What gdalinfo says of the output against the input: the same
        size, placement and dataset items; per band kept, the same
        colour interpretation, description, offset and items but the
        statistics (left out for 16-bit samples), the scale multiplied by
        256 for 16-bit samples, no nodata value for 16-bit samples; the
        pixels GDAL reads are the input's, reduced."""
        given, got = gdal_info(source), gdal_info(target)
        self.assertEqual(got["size"], given["size"])
        self.assertEqual(got.get("geoTransform"), given.get("geoTransform"))
        self.assertEqual(got["metadata"].get(""), given["metadata"].get(""))
        self.assertEqual(len(got["bands"]), bands_kept)
        for before, after in zip(given["bands"], got["bands"]):
            with self.subTest(band=before["band"]):
                self.assertEqual(after["colorInterpretation"], before["colorInterpretation"])
                self.assertEqual(after.get("description"), before.get("description"))
                self.assertEqual(after.get("offset"), before.get("offset"))
                scale = before.get("scale")
                self.assertEqual(after.get("scale"), scale * 256 if bits_reduced and scale is not None else scale)
                items = {k: v for k, v in before["metadata"].get("", {}).items()
                         if not (bits_reduced and k.startswith("STATISTICS_"))}
                self.assertEqual(after["metadata"].get("", {}), items)
                self.assertEqual(after.get("noDataValue"), None if bits_reduced else before.get("noDataValue"))
        expected = gdal_pixels(source)
        if bits_reduced:
            expected = (expected >> 8).astype(np.uint8)
        expected = expected[:, :, :bands_kept] if expected.ndim == 3 else expected
        self.assertTrue(np.array_equal(gdal_pixels(target), expected))
        return given, got

    def test_gdal_metadata_of_16_bit_data(self):
        rng = np.random.default_rng(22)
        cases = {
            # GDAL writes BGRA as min-is-black with extra samples: the colour
            # interpretation is GDAL's items'.
            "bgra16": (rng.integers(0, 65535, size=(30, 40, 4)).astype(np.uint16),
                       {"colour": [gdal.GCI_BlueBand, gdal.GCI_GreenBand, gdal.GCI_RedBand, gdal.GCI_AlphaBand],
                        "description": ["blue", "green", "red", "alpha"], "scale": [0.5, 0.25, 2.0, 1.0],
                        "offset": [3, 0, -1, 0], "statistics": [(0, 65535, 30000, 100)] * 4}, None),
            "dem16": (rng.integers(0, 2009, size=(30, 40)).astype(np.uint16),
                      {"description": ["height"], "scale": [0.1], "offset": [-20],
                       "statistics": [(0, 2008, 1000, 500)], "UNITS": ["m"]}, 65535),
            "rgba8": (rng.integers(0, 255, size=(30, 40, 4)).astype(np.uint8),
                      {"colour": [gdal.GCI_RedBand, gdal.GCI_GreenBand, gdal.GCI_BlueBand, gdal.GCI_AlphaBand],
                       "description": ["r", "g", "b", "a"], "statistics": [(0, 255, 128, 70)] * 4}, 0),
        }
        for name, (array, band, nodata) in cases.items():
            with self.subTest(case=name):
                source = self.path(f"{name}.tif")
                gdal_write(source, array, ["COMPRESS=DEFLATE", "PREDICTOR=2", "TILED=YES"], nodata=nodata, band=band,
                           metadata={"SENSOR": "x1", "OVR_RESAMPLING_ALG": "AVERAGE", "AREA_OR_POINT": "Point"})
                target = self.path(f"{name}-out.tif")
                status, out, notes = run("decode", source, target)
                self.assertEqual(status, 0, notes)
                self.assertIn("tags changed in the output: GDALMetadata", notes)
                bits_reduced = array.dtype == np.uint16
                self.assert_gdal_kept(source, target, bits_reduced, 3 if array.ndim == 3 else 1)
                status, out, err = run("info", source)
                self.assertEqual(status, 0, err)
                changed = re.search(r"tags changed  GDALMetadata \((.*)\)\n", out)
                self.assertIsNotNone(changed, out)
                self.assertEqual("its statistics left out: they describe 16-bit sample values" in changed[1],
                                 bits_reduced, out)
                self.assertEqual("SCALE multiplied by 256" in changed[1], bits_reduced, out)
                self.assertEqual("the items of the dropped fourth sample left out" in changed[1], array.ndim == 3,
                                 out)
                if nodata is not None and bits_reduced:
                    self.assertIn("GDALNoData (the nodata value of 16-bit samples, which no 8-bit sample equals)",
                                  out)

    def write_pyramid(self, path, levels, pages=1, **options):
        """An OME-TIFF as OME writers store a pyramid: each page's reduced
        levels are its SubIFDs."""
        with tifffile.TiffWriter(path, ome=True) as tif:
            for page in range(pages):
                for n, level in enumerate(levels):
                    tif.write(level, subifds=len(levels) - 1 if n == 0 else None, subfiletype=1 if n else 0,
                              compression="zlib", predictor=True, **options)
        return path

    def test_subifd_pyramids_and_their_ome_xml(self):
        rng = np.random.default_rng(24)
        base = rng.integers(0, 65535, size=(96, 128, 4)).astype(np.uint16)
        levels = [base, base[::2, ::2].copy(), base[::4, ::4].copy()]
        source = self.write_pyramid(self.path("pyramid.ome.tif"), levels, pages=2, tile=(32, 32),
                                    photometric="rgb", extrasamples=["unassalpha"], metadata={"axes": "YXS"})
        with tifffile.TiffFile(source) as tif:
            self.assertEqual(len(tif.pages), 2)
            self.assertEqual(len(tif.series[0].levels), 3)
        status, out, err = run("verify", source)
        self.assertEqual(status, 0, out + err)
        self.assertIn("2 of 2 pages and 4 of 4 SubIFDs match libtiff", out)
        self.assertIn("page 2, SubIFD 2: ok, 32 x 24", out)
        target = self.path("pyramid-out.tif")
        status, out, err = run("decode", source, target)
        self.assertEqual(status, 0, err)
        self.assertIn("tags changed in the output: ImageDescription (its OME-XML made that of the decoded pages",
                      err)
        with tifffile.TiffFile(target) as tif:
            self.assertEqual(len(tif.pages), 2)
            self.assertTrue(tif.is_ome)
            self.assertEqual(len(tif.series), 2)  # an OME image of each page
            for series in tif.series:
                self.assertEqual([level.shape for level in series.levels], [(96, 128, 3), (48, 64, 3), (24, 32, 3)])
                for level, pixels in zip(series.levels, levels):
                    self.assertTrue(np.array_equal(level.asarray(), reduce(pixels)))
            xml = tif.pages[0].description
            self.assertIn('Type="uint8"', xml)
            self.assertIn('SizeC="3"', xml)
            self.assertIn('SamplesPerPixel="3"', xml)
            self.assertNotIn("uint16", xml)
        # The levels are SubIFDs of their page, reduced-resolution images,
        # not numbered as the pages are.
        with tifffile.TiffFile(target) as tif:
            for page in tif.pages:
                self.assertEqual(len(page.subifds), 2)
                for offset in page.subifds:
                    tif.filehandle.seek(offset)
                    level = tifffile.TiffPage(tif, index=0)
                    self.assertEqual(level.subfiletype, 1)
                    self.assertNotIn(297, level.tags)
        # One page of the two: the OME-XML (in the first page) would describe
        # a page the output does not hold.
        status, out, err = run("decode", "--page", 1, source, target)
        self.assertEqual(status, 0, err)
        self.assertIn("ImageDescription (OME-XML that describes pages the output does not hold (--page))", err)
        with tifffile.TiffFile(target) as tif:
            self.assertEqual(len(tif.pages), 1)
            self.assertNotIn(270, tif.pages[0].tags)
            self.assertEqual(len(tif.pages[0].subifds), 2)
        # Other outputs hold the pages alone.
        status, out, err = run("decode", source, self.path("pyramid.png"))
        self.assertEqual(status, 0, err)
        self.assertIn("page 1, SubIFD 1 left out: SubIFDs are written into a TIFF output only", err)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.endswith(".png")),
                         ["pyramid-1.png", "pyramid-2.png"])
        # 8-bit gray levels: the OME-XML is true as it is.
        gray = rng.integers(0, 255, size=(64, 64)).astype(np.uint8)
        source = self.write_pyramid(self.path("gray.ome.tif"), [gray, gray[::2, ::2].copy()], photometric="minisblack")
        status, out, err = run("decode", source, target)
        self.assertEqual(status, 0, err)
        self.assertNotIn("ImageDescription", err)
        self.assertEqual(raw_tags(target, 0)[270], raw_tags(source, 0)[270])

    def test_a_subifd_the_filter_cannot_take_is_left_out(self):
        rng = np.random.default_rng(25)
        base = rng.integers(0, 255, size=(64, 64, 3)).astype(np.uint8)
        source = self.path("mixed.tif")
        with tifffile.TiffWriter(source) as tif:
            tif.write(base, subifds=2, compression="zlib", photometric="rgb", metadata=None)
            tif.write(base[::2, ::2], subfiletype=1, photometric="rgb", metadata=None)  # uncompressed
            tif.write(base[::4, ::4], subfiletype=1, compression="zlib", photometric="rgb", metadata=None)
        status, out, err = run("verify", source)
        self.assertEqual(status, 1, out + err)
        self.assertIn("page 1, SubIFD 1: NOT VERIFIED: compression 1 (none) is not Deflate", out)
        self.assertIn("1 of 1 page and 1 of 2 SubIFDs match libtiff", out)
        target = self.path("mixed-out.tif")
        status, out, err = run("decode", source, target)
        self.assertEqual(status, 0, err)
        self.assertIn("page 1, SubIFD 1 left out: compression 1 (none) is not Deflate", err)
        with tifffile.TiffFile(target) as tif:
            page = tif.pages[0]
            self.assertEqual(len(page.subifds), 1)
            tif.filehandle.seek(page.subifds[0])
            level = tifffile.TiffPage(tif, index=0)
            self.assertTrue(np.array_equal(level.asarray(), base[::4, ::4]))

    def test_gdal_metadata_rewritten_item_by_item(self):
        # Everything but the items the reductions make untrue stays as it
        # is, text between the items included; a document of nothing but
        # statistics is left out, and so is one this program cannot read.
        items = ('<GDALMetadata>\n  <Item name="SENSOR">a &lt;b&gt;</Item>\n'
                 '  <Item name="STATISTICS_MEAN" sample="0">12.5</Item>\n'
                 "  <Item name='SCALE' sample='0' role='scale'>0.1</Item>\n"
                 '  <Item name="LINE_OFF" domain="RPC">5</Item>\n'
                 '  <Item name="EMPTY" sample="1"/>\n'
                 '  <Item name="OFFSET" sample="3" role="offset">2</Item>\n</GDALMetadata>\n')
        expected = ('<GDALMetadata>\n  <Item name="SENSOR">a &lt;b&gt;</Item>\n'
                    "  <Item name='SCALE' sample='0' role='scale'>25.6</Item>\n"
                    '  <Item name="LINE_OFF" domain="RPC">5</Item>\n'
                    '  <Item name="EMPTY" sample="1"/>\n</GDALMetadata>\n')
        cases = [(items, expected, "tags changed  GDALMetadata (its statistics left out"),
                 ('<GDALMetadata><Item name="STATISTICS_MAXIMUM" sample="0">9</Item></GDALMetadata>', None,
                  "GDALMetadata (none of its items stays true: its statistics left out"),
                 ("<GDALMetadata><Item name='unclosed'>1", None, "GDALMetadata (not GDAL's metadata as this program "
                                                               "reads it")]
        picture = np.random.default_rng(23).integers(0, 65535, size=(8, 9, 4)).astype(np.uint16)
        for text, rewritten, line in cases:
            with self.subTest(text=text[:40]):
                source = self.path("items.tif")
                tifffile.imwrite(source, picture, compression="zlib", photometric="rgb", extrasamples=[2],
                                 metadata=None, extratags=[(42112, "s", 0, text, True)])
                target = self.path("items-out.tif")
                status, out, err = run("decode", "--quiet", source, target)
                self.assertEqual((status, err), (0, ""))
                got = raw_tags(target, 0).get(42112)
                self.assertEqual(got and got[2].rstrip(b"\0").decode(), rewritten)
                status, out, err = run("info", source)
                self.assertIn(line, out)

    def test_16_bit_data_in_the_low_byte_is_warned_of_once(self):
        rng = np.random.default_rng(26)
        dem = rng.integers(0, 2009, size=(60, 70)).astype(np.uint16)
        dem[5, 5] = 2008
        source = gdal_write(self.path("dem.tif"), dem, ["COMPRESS=DEFLATE", "PREDICTOR=2"])
        target = self.path("dem-out.tif")
        status, out, err = run("decode", source, target)
        self.assertEqual(status, 0, err)
        self.assertIn("zelflate: warning: page 1: its 16-bit samples are all below 2048, using little more than "
                      "their low byte; the output keeps their high byte, which holds only 0 to 7", err)
        self.assertTrue(np.array_equal(gdal_pixels(target), (dem >> 8).astype(np.uint8)))
        self.assertEqual(run("decode", "--quiet", source, target)[2], "")
        # Once, naming the first such page; not for pages that use their
        # high bytes, signed or not, nor for 8-bit data.
        stack = self.path("stack.tif")
        with tifffile.TiffWriter(stack) as tif:
            tif.write(rng.integers(0, 65535, size=(30, 40)).astype(np.uint16), compression="zlib")
            tif.write(rng.integers(-200, 300, size=(30, 40)).astype(np.int16), compression="zlib")
            tif.write(rng.integers(0, 256, size=(30, 40)).astype(np.uint16), compression="zlib")
            tif.write(rng.integers(0, 16, size=(30, 40)).astype(np.uint8), compression="zlib")
        status, out, err = run("decode", stack, self.path("stack-out.tif"))
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("warning"), 1, err)
        self.assertIn("warning: page 2: its 16-bit samples are all within -256 to 511", err)
        status, out, err = run("decode", "--page", "1,3-4", stack, self.path("stack-out.tif"))
        self.assertIn("warning: page 3: its 16-bit samples are all below 256", err)
        self.assertIn("which holds 0 throughout", err)
        status, out, err = run("decode", "--page", "1,4", stack, self.path("stack-out.tif"))
        self.assertNotIn("warning", err)

    def test_sparse_strips_and_tiles(self):
        rng = np.random.default_rng(21)
        layouts = {"tiles": ["TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"], "strips": ["BLOCKYSIZE=8"]}
        # A block at the top left and one across the right and bottom edges;
        # the rest is sparse.
        blocks = [(0, 0, 16, 16), (32, 32, 13, 9)]
        # 300 and 7.6 are no 8-bit samples: GDAL fills with 255 and 8.
        cases = [(np.uint8, 1, None), (np.uint8, 3, 7), (np.uint16, 1, 1000), (np.int16, 1, -9999),
                 (np.float32, 1, -9999.5), (np.uint16, 4, None), (np.uint8, 1, 300), (np.uint8, 1, 7.6)]
        for (dtype, bands, nodata), (layout, options) in itertools.product(cases, layouts.items()):
            with self.subTest(dtype=dtype.__name__, bands=bands, nodata=nodata, layout=layout):
                shape = (41, 45) if bands == 1 else (41, 45, bands)
                info = np.iinfo(dtype) if dtype != np.float32 else np.finfo(dtype)
                array = rng.uniform(max(info.min, -30000), min(info.max, 30000), size=shape).astype(dtype)
                interleave = ["INTERLEAVE=BAND"] if bands == 4 and layout == "tiles" else []
                predictor = ["PREDICTOR=2"] if dtype != np.float32 else []
                source = gdal_write(self.path(f"sparse-{layout}.tif"), array,
                                    ["SPARSE_OK=TRUE", "COMPRESS=DEFLATE"] + predictor + options + interleave,
                                    nodata=nodata, blocks=blocks)
                counts = tifffile.TiffFile(source).pages[0].databytecounts
                self.assertIn(0, counts)
                status, out, err = run("verify", source)
                self.assertEqual(status, 0, out + err)
                fill = {None: "zeros", 7: "the nodata value 7,", 1000: "the nodata value 1000 (its high byte 3)",
                        -9999: "the nodata value -9999 (its high byte -40)", -9999.5: "the nodata value -9999.5,",
                        300: "the nodata value 300 (as 255)", 7.6: "(as 8)"}[nodata]
                self.assertRegex(out, f"{counts.count(0)} of them sparse \\(no data stored; read as [^;]*"
                                      f"{re.escape(fill)}")
                target = self.path("out.tif")
                status, out, err = run("decode", "--quiet", source, target)
                self.assertEqual((status, err), (0, ""))
                # GDAL reads the sparse blocks as the nodata value (zeros
                # without one); the output is that, reduced as the filter
                # reduces 16-bit samples (to the high byte) and four samples.
                expected = gdal_pixels(source)
                if dtype in (np.uint16, np.int16):
                    expected = (expected.view(np.uint16) >> 8).astype(np.uint8)
                    expected = expected.view(np.int8) if dtype == np.int16 else expected
                expected = expected[:, :, :3] if bands == 4 else expected
                decoded = tifffile.imread(target)
                self.assertEqual(decoded.dtype, expected.dtype)
                self.assertTrue(np.array_equal(decoded, expected), f"{decoded[::8, ::8]} {expected[::8, ::8]}")

class AddressSpace(ToolTest):
    """Under an address-space limit (ulimit -v) the program uses fewer
    threads where it must and succeeds where memory allows; where it does
    not, it says that memory is short, never that the data is corrupt, and
    leaves nothing behind."""

    def setUp(self):
        super().setUp()
        if ARGS.sanitize:
            self.skipTest("the sanitizers reserve terabytes of address space")
        with open(ARGS.zelflate, "rb") as f:
            if f.read(2) == b"#!":
                self.skipTest("the program runs under a wrapper")

    def run_limited(self, megabytes, *args):
        import resource
        limit = megabytes << 20
        done = subprocess.run([ARGS.zelflate, *map(str, args)], capture_output=True, text=True, timeout=600,
                              preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        return done.returncode, done.stdout, done.stderr

    def footprint(self):
        """The program's own footprint (libraries, the filter) in MiB: the
        smallest limit under which a small page decodes, found by halving."""
        small = self.fixture("small.tif")
        low, high = 4, 2048
        self.assertEqual(self.run_limited(high, "decode", "--quiet", small, self.path("s.pam"))[0], 0)
        while high - low > 2:
            middle = (low + high) // 2
            if self.run_limited(middle, "decode", "--quiet", "--threads", 1, small, self.path("s.pam"))[0] == 0:
                high = middle
            else:
                low = middle
        os.unlink(self.path("s.pam"))
        return high

    def test_decode_and_verify_under_a_limit(self):
        base = self.footprint()
        # 144 MB of 8-bit RGB in strips of 32 rows, as in a large photograph.
        big = self.path("big.tif")
        write_repeated_tiff(big, 12000, 4000, rows=32)
        reference = self.path("reference.tif")
        self.assertEqual(run("decode", "--quiet", big, reference)[0], 0)
        expected = open(reference, "rb").read()
        os.unlink(reference)
        for extra in (40, 160):
            for threads in ([], ["--threads", 1]):
                with self.subTest(limit=f"{base} + {extra} MB", threads=threads):
                    out = self.path("out.tif")
                    status, stdout, err = self.run_limited(base + extra, "decode", "--quiet", *threads, big, out)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(open(out, "rb").read() == expected, "the output differs")
                    os.unlink(out)
                    status, stdout, err = self.run_limited(base + extra, "verify", "--quiet", *threads, big)
                    self.assertEqual((status, stdout, err), (0, "", ""))
        # Too little memory: a failure that names memory, and no output.
        for extra in range(0, 40, 8):
            for threads in ([], ["--threads", 1]):
                with self.subTest(limit=f"{base} + {extra} MB", threads=threads):
                    status, stdout, err = self.run_limited(base + extra, "decode", "--quiet", *threads, big,
                                                           self.path("tight.png"))
                    self.assertIn(status, (0, 1), err)
                    if status != 0:
                        self.assertRegex(err, r"(?i)memory")
                        self.assertNotRegex(err, r"corrupt|ErrDecode|libtiff")
                        self.assertEqual(sorted(os.listdir(self.dir)), ["big.tif", "small.tif"])
                    else:
                        os.unlink(self.path("tight.png"))


    def test_verify_plans_for_its_reference(self):
        # verify holds, beside the filter's band, libtiff's band and
        # libtiff's decoding of the strip: for a page of one strip of 48 MB,
        # three times 48 MB, which its plan counts before it starts. Short
        # of that by half a band (room for the filter's band and libtiff's
        # decoding, not for libtiff's band too) it is refused up front,
        # saying what it needs; with that much it verifies.
        base = self.footprint()
        strip = self.path("strip.tif")
        write_repeated_tiff(strip, 4000, 4000, rows=4000, stream=zlib.compress(bytes(48 * 1000 * 1000), 9))
        band = 48.0
        refused = re.compile(r"page 1: FAILED: page 1 cannot be held in memory: its strips hold 48\.0 MB decoded "
                             r"\(4000 x 4000 pixels\), and decoding needs ([\d.]+) MB where ([\d.]+) MB are "
                             r"available under the address-space limit of ([\d.]+) MB")
        status, out, err = self.run_limited(base + 40, "verify", strip)
        self.assertEqual(status, 1, out + err)
        found = refused.search(out)
        self.assertIsNotNone(found, out + err)
        needed, available, limit = map(float, found.groups())
        self.assertGreaterEqual(needed, 3 * band, out)
        held = limit - available  # what the program holds, and keeps free, besides the page
        mebibytes = lambda megabytes: int(megabytes * 1e6) >> 20
        status, out, err = self.run_limited(mebibytes(held + needed - band / 2), "verify", strip)
        self.assertEqual(status, 1, out + err)
        self.assertRegex(out, refused)
        self.assertNotIn("out of memory", out + err)
        status, out, err = self.run_limited(mebibytes(held + needed) + 4, "verify", "--quiet", strip)
        self.assertEqual((status, out, err), (0, "", ""))

class NothingLost(ToolTest):
    """An output that is the input is refused before anything is written;
    directories, FIFOs, pipes and devices are named; '-' is standard input
    and output; the dropped fourth sample is named."""

    def test_the_input_is_never_the_output(self):
        source = self.fixture("in.tif", "--bits", 16, "--samples", 4)
        original = open(source, "rb").read()
        os.link(source, self.path("hard.tif"))
        os.symlink(source, self.path("soft.tif"))
        os.mkdir(self.path("sub"))
        for output in (source, self.path("hard.tif"), self.path("soft.tif"), self.path("sub/../in.tif"),
                       os.path.relpath(source)):
            with self.subTest(output=output):
                status, out, err = run("decode", source, output)
                self.assertEqual(status, 1, err)
                self.assertIn("it is the input", err)
                self.assertEqual(open(source, "rb").read(), original)
                self.assertEqual(sorted(os.listdir(self.dir)), ["hard.tif", "in.tif", "soft.tif", "sub"])
        # Also when the input comes on standard input from that file.
        with open(source, "rb") as f:
            status, out, err = run_binary("decode", "-", source, stdin=f)
        self.assertEqual(status, 1, err)
        self.assertIn("it is the input (standard input)", err)
        # One page of a multi-page PNG output would be the input.
        pages = self.fixture("pages.tif", "--pages", 2)
        os.link(pages, self.path("x-2.png"))
        status, out, err = run("decode", pages, self.path("x.png"))
        self.assertIn("x-2.png: it is the input", err)
        self.assertFalse(os.path.exists(self.path("x-1.png")))

    def test_what_an_input_or_output_is(self):
        source = self.fixture("in.tif")
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        cases = [
            (["decode", self.path("folder"), self.path("o.tif")], "folder is a directory, not a TIFF file"),
            (["info", self.path("folder")], "folder is a directory, not a TIFF file"),
            (["verify", self.path("fifo")], "fifo is a FIFO (named pipe), not a file"),
            (["decode", source, self.path("fifo")], "fifo: it is a FIFO (named pipe)"),
            (["decode", source, "/dev/null"], "/dev/null: it is a character device"),
            (["decode", source, self.path("folder")], "folder: it is a directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args[0] + " " + os.path.basename(args[-1])):
                status, out, err = run(*args)
                self.assertEqual(status, 1, err)
                self.assertIn(message, out + err)
        self.assertEqual(sorted(os.listdir(self.dir)), ["fifo", "folder", "in.tif"])
        # /dev/stdin fed by a pipe.
        with open(source, "rb") as f:
            data = f.read()
        status, out, err = run_binary("verify", "/dev/stdin", input_bytes=data)
        self.assertEqual(status, 1, err)
        self.assertIn("/dev/stdin is a pipe, not a file", out.decode() + err)
        self.assertIn("give '-' to read it from standard input", out.decode() + err)

    def test_standard_input_and_output(self):
        source, expect = self.fixture("in.tif", "--tile", 32, 16, "--pages", 2, expect=True)
        data = open(source, "rb").read()
        self.assertEqual(run("decode", "--quiet", source, self.path("file.tif"))[0], 0)
        self.assertEqual(run("decode", "--quiet", source, self.path("file.pam"))[0], 0)
        # '-' in and out, for every format; the bytes are those of a file output.
        for fmt in ("tif", "pam"):
            with self.subTest(format=fmt):
                status, out, err = run_binary("decode", "--format", fmt, "-", "-", input_bytes=data)
                self.assertEqual(status, 0, err)
                if fmt == "tif":
                    self.assertEqual(out, open(self.path("file.tif"), "rb").read())
                else:
                    self.assertEqual(out, open(self.path("file-1.pam"), "rb").read() +
                                     open(self.path("file-2.pam"), "rb").read())
        status, out, err = run_binary("decode", "--page", 2, "--format", "png", source, "-")
        self.assertEqual(status, 0, err)
        self.assertIn("wrote standard output: page 2", err)
        png = self.path("from-stdout.png")
        open(png, "wb").write(out)
        pixels = np.fromfile(expect, dtype=np.uint8).reshape(2, 29, 61, 3)
        self.assertTrue(np.array_equal(np.asarray(Image.open(png)), pixels[1]))
        status, out, err = run_binary("decode", "--format", "png", source, "-")
        self.assertEqual(status, 1)
        self.assertIn("standard output takes one PNG", err)
        self.assertEqual(out, b"")
        status, out, err = run_binary("decode", source, "-")
        self.assertEqual(status, 2)
        self.assertIn("--format", err)
        status, out, err = run_binary("verify", "-", input_bytes=data)
        self.assertEqual(status, 0, err)
        self.assertIn(b"standard input: 2 of 2 pages match libtiff", out)
        status, out, err = run_binary("info", "-", input_bytes=b"")
        self.assertEqual(status, 1)
        self.assertIn("standard input is empty", err)
        # Temporary copies of standard input are removed.
        self.assertEqual(sorted(os.listdir(self.dir)), ["file-1.pam", "file-2.pam", "file.tif", "from-stdout.png",
                                                        "in.tif", "in.tif.expect"])

    def test_temporary_files_removed_on_signals(self):
        # SIGINT, SIGTERM and SIGHUP while standard input is being copied;
        # SIGPIPE and SIGTERM while the decoded page goes to standard output
        # (the copy of standard input, and a TIFF's own temporary file, in
        # $TMPDIR). Each ends the program as the signal does by default, and
        # leaves no temporary file behind.
        source = self.fixture("big.tif", "--width", 1500, "--height", 400, "--samples", 1, "--rows", 16)
        with open(source, "rb") as f:
            data = f.read()
        tmp = self.path("tmp")
        os.mkdir(tmp)
        env = dict(os.environ, TMPDIR=tmp)

        def default_signals():
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
                signal.signal(sig, signal.SIG_DFL)

        def start(*args, stdin):
            return subprocess.Popen([ARGS.zelflate, *map(str, args)], stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env, preexec_fn=default_signals)

        def wait_for(condition):
            deadline = time.monotonic() + 120  # a program under valgrind starts slowly
            while not condition():
                if time.monotonic() > deadline:
                    self.fail("the program did not get there")
                time.sleep(0.005)

        def spooled(size):
            names = [n for n in os.listdir(tmp) if n.startswith("zelflate-stdin-")]
            return len(names) == 1 and os.path.getsize(os.path.join(tmp, names[0])) >= size

        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name, during="the copy of standard input"):
                program = start("decode", "-", self.path("out.png"), stdin=subprocess.PIPE)
                program.stdin.write(data[:5000])
                program.stdin.flush()
                wait_for(lambda: spooled(5000))
                program.send_signal(sig)
                program.communicate(timeout=60)
                self.assertEqual(program.returncode, -sig)
                self.assertEqual(os.listdir(tmp), [])
                self.assertFalse(os.path.exists(self.path("out.png")))
        for fmt, sig in (("pgm", signal.SIGPIPE), ("tif", signal.SIGPIPE), ("pgm", signal.SIGTERM)):
            with self.subTest(signal=sig.name, during="the writing of standard output", format=fmt):
                with open(source, "rb") as f:
                    program = start("decode", "--format", fmt, "-", "-", stdin=f)
                # The output is many times what a pipe holds: the program
                # waits to write the rest.
                self.assertEqual(len(program.stdout.read(1)), 1)
                if sig == signal.SIGPIPE:
                    program.stdout.close()
                else:
                    program.send_signal(sig)
                program.wait(timeout=60)
                program.stderr.close()
                if sig != signal.SIGPIPE:
                    program.stdout.close()
                self.assertEqual(program.returncode, -sig)
                self.assertEqual(os.listdir(tmp), [])

    def test_the_dropped_sample_is_named(self):
        array = test_arrays()[(np.uint16, 4)]
        cases = [("unassociated.tif", ["unassalpha"], "alpha (unassociated)"),
                 ("associated.tif", ["assocalpha"], "alpha (associated, premultiplied)"),
                 ("unspecified.tif", ["unspecified"], "an unspecified extra sample")]
        for name, extra, words in cases:
            with self.subTest(extra=extra[0]):
                path = self.path(name)
                tifffile.imwrite(path, array, compression="zlib", photometric="rgb", extrasamples=extra)
                status, out, err = run("info", path)
                self.assertEqual(status, 0, err)
                self.assertIn("4 samples of 16 bits, RGB + " + words, out)
                self.assertIn("note          the filter drops the fourth sample: " + words, out)
        pages = self.path("pages.tif")
        with tifffile.TiffWriter(pages) as writer:
            for _ in range(3):
                writer.write(array, compression="zlib", photometric="rgb", extrasamples=["unassalpha"])
        status, out, err = run("decode", pages, self.path("out.tif"))
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("the filter drops the fourth sample: alpha (unassociated)"), 1, err)
        self.assertEqual(run("decode", "--quiet", pages, self.path("quiet.tif"))[2], "")
        status, out, err = run("info", self.fixture("rgb.tif"))
        self.assertNotIn("drops", out)


class CommandLine(ToolTest):
    """Help, version, the sample image, progress, quiet and trace output."""

    def test_help_version_usage(self):
        status, out, err = run("--help")
        self.assertEqual(status, 0)
        for word in ("decode", "info", "verify", "--sample", "--filter", "--quiet", "--version"):
            self.assertIn(word, out)
        status, out, err = run("--version")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.strip(), f"zelflate Version {ARGS.version}")
        for args in (["decode", "only-one.tif"], ["frobnicate", "x"], ["verify"], ["decode", "--bogus", "a", "b"],
                     ["verify", "--page", "0", "x.tif"], []):
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2, out + err)

    def test_option_forms(self):
        # Options stand anywhere; a value follows its option or an '='; '--'
        # ends the options, so a file may begin with '-'. Run in the files'
        # folder, so that their names are as given.
        def run_here(*args):
            done = subprocess.run([ARGS.zelflate, *args], cwd=self.dir, capture_output=True, text=True, timeout=600)
            return done.returncode, done.stdout, done.stderr
        shutil.copyfile(self.fixture("image.tif", "--rows", 4), self.path("-image.tif"))
        for args in (["verify", "image.tif", "--threads", "2", "-q"], ["--threads=2", "verify", "image.tif"],
                     ["-qV"], ["verify", "--quiet", "--", "-image.tif"]):
            with self.subTest(args=args):
                status, out, err = run_here(*args)
                self.assertEqual((status, err), (0, ""), out)
        # Each refused with the option as written: no abbreviations, no value
        # where none is taken, none missing.
        for args, message in ((["--thr", "2", "verify", "image.tif"], "unknown option --thr"),
                              (["--quiet=1", "verify", "image.tif"], "unknown option --quiet=1"),
                              (["-qx", "verify", "image.tif"], "unknown option -x"),
                              (["-xq", "verify", "image.tif"], "unknown option -x"),
                              (["verify", "image.tif", "--threads"], "--threads needs a value"),
                              (["--threads=0", "verify", "image.tif"],
                               "--threads takes a number of threads from 1 to 1024: 0"),
                              (["verify", "-image.tif"], "unknown option -i"),
                              (["-", "verify"], "'-' is an input or output; give the command first")):
            with self.subTest(args=args):
                status, out, err = run_here(*args)
                self.assertEqual(status, 2, out + err)
                self.assertEqual(err.splitlines()[0], "zelflate: " + message)

    def test_sample(self):
        status, out, err = run("verify", "--sample")
        self.assertEqual(status, 0, out + err)
        self.assertIn("1 of 1 page match libtiff", out)
        target = self.path("sample.png")
        status, out, err = run("decode", "--sample", target)
        self.assertEqual(status, 0, out + err)
        self.assertIn("wrote " + target, out)
        image = Image.open(target)
        self.assertEqual((image.size, image.mode), ((640, 480), "RGB"))
        # The sample TIFF itself: RGBA, 16 bits, Deflate, Predictor 2. Its
        # decoded PNG is tifffile's reading of it, reduced.
        sample = self.path("sample.tif")
        self.assertEqual(run("sample", sample)[0], 0)
        with tifffile.TiffFile(sample) as tif:
            page = tif.pages[0]
            self.assertEqual((page.compression, page.predictor, page.bitspersample, page.samplesperpixel),
                             (8, 2, 16, 4))
            self.assertTrue(np.array_equal(np.asarray(image), reduce(page.asarray())))
        # The picture has detail: many distinct colours.
        self.assertGreater(len(np.unique(np.asarray(image).reshape(-1, 3), axis=0)), 10000)

    def test_info(self):
        source = self.fixture("tiles.tif", "--bits", 16, "--samples", 4, "--tile", 32, 16, "--pages", 2)
        status, out, err = run("info", source)
        self.assertEqual(status, 0, err)
        self.assertIn("2 pages", out)
        self.assertIn("page 2: 61 x 29, 4 samples of 16 bits, RGB", out)
        self.assertIn("4 tiles of 32 x 16 (2 across)", out)
        self.assertIn("filter gets   ImageWidth 32, BitsPerSample 16, SamplesPerPixel 4, Predictor 2", out)
        self.assertIn("filter says   BitsPerSample 8, SamplesPerPixel 3, Compression 1 (rewritten), "
                      "Compression 8 echoed", out)
        # 4 tiles of 32 x 16 pixels: 8 bytes each before, 3 after the reductions.
        self.assertIn(f"{4 * 32 * 16 * 8} bytes decoded, {4 * 32 * 16 * 3} bytes delivered", out)

    def test_the_manual_page_has_every_option(self):
        status, out, err = run("--help")
        self.assertEqual(status, 0)
        options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-[a-zA-Z])\b", out))
        self.assertGreater(len(options), 12, out)
        with open(MANUAL) as f:
            manual = f.read().replace("\\-", "-")
        for option in sorted(options):
            with self.subTest(option=option):
                pattern = r"^\.(?:B|BI|BR) .*(?<![\w-])" + re.escape(option) + r"(?![\w-])"
                self.assertTrue(re.search(pattern, manual, re.MULTILINE), f"{option} is not in {MANUAL}")
        for section in ("COMMANDS", "OPTIONS", "WHAT THE FILTER DOES TO SAMPLES", "WHAT BECOMES OF THE TAGS",
                        "EXIT STATUS", "EXAMPLES"):
            self.assertIn(".SH " + section, manual)

    def test_page_lists_and_ranges(self):
        source, expect = self.fixture("pages.tif", "--pages", 6, expect=True)
        pixels = np.fromfile(expect, dtype=np.uint8).reshape(6, 29, 61, 3)
        # In any order, overlapping: each page once, in file order.
        for selection, chosen in [("2,4-6", [2, 4, 5, 6]), ("5-", [5, 6]), ("6,1-2,2", [1, 2, 6]), ("3", [3])]:
            with self.subTest(page=selection):
                target = self.path("out.tif")
                status, out, err = run("decode", "--page", selection, source, target)
                self.assertEqual(status, 0, err)
                self.assertEqual(re.findall(r"page (\d+),", out), [str(p) for p in chosen], out)
                with tifffile.TiffFile(target) as tif:
                    self.assertEqual(len(tif.pages), len(chosen))
                    for page, number in zip(tif.pages, chosen):
                        self.assertTrue(np.array_equal(page.asarray(), pixels[number - 1]), f"page {number}")
                status, out, err = run("verify", "--page", selection, source)
                self.assertEqual(status, 0, out + err)
                self.assertEqual(re.findall(r"page (\d+): ok", out), [str(p) for p in chosen], out)
        # Files of one page each are named by the page's number.
        status, out, err = run("decode", "--quiet", "--page", "2,5", source, self.path("x.png"))
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("x")), ["x-2.png", "x-5.png"])
        self.assertTrue(np.array_equal(np.asarray(Image.open(self.path("x-5.png"))), pixels[4]))
        for selection in ("0", "6-4", "1,,2", "x", "-3", "2-x", ""):
            with self.subTest(bad=selection):
                status, out, err = run("verify", "--page", selection, source)
                self.assertEqual(status, 2, err)
                self.assertIn("--page takes page numbers from 1 and ranges", err)
        for selection in ("7", "2-9", "1,8-"):
            with self.subTest(beyond=selection):
                status, out, err = run("info", "--page", selection, source)
                self.assertEqual(status, 1, err)
                self.assertIn("has 6 pages, not", err)

    def test_quiet_verify_names_only_what_failed(self):
        # Pages 1 and 3 the filter cannot take (LZW); pages 2 and 4 match.
        lzw = self.fixture("lzw.tif", "--compression", 5)
        deflate = self.fixture("deflate.tif")
        joined = self.path("joined.tif")
        subprocess.run([ARGS.tiffcp, lzw, deflate, lzw, deflate, joined], check=True)
        status, out, err = run("verify", "--quiet", joined)
        self.assertEqual(status, 1, err)
        lines = out.splitlines()
        self.assertEqual([line.split(": ")[1] for line in lines[:2]], ["page 1", "page 3"], out)
        self.assertIn("NOT VERIFIED", lines[0])
        self.assertEqual(lines[2:], [f"{joined}: 2 of 4 pages match libtiff"])
        status, out, err = run("verify", joined)
        self.assertEqual(len(re.findall(r"page [24]: ok", out)), 2, out)

    def test_progress_quiet_and_trace(self):
        source = self.fixture("image.tif", "--rows", 4, "--pages", 2)
        status, out, err = run("verify", source)
        self.assertEqual((status, err), (0, ""))  # no terminal: no progress bar
        status, out, err = run("verify", "--progress", source)
        self.assertEqual(status, 0)
        self.assertIn("page 2/2", err)
        self.assertIn("100%", err)
        status, out, err = run("decode", "--quiet", source, self.path("q.png"))
        self.assertEqual((status, out, err), (0, "", ""))

        # Noise does not compress: one strip of 270000 bytes goes to the
        # filter in chunks of 65535 bytes.
        noise = self.path("noise.tif")
        rng = np.random.default_rng(7)
        tifffile.imwrite(noise, rng.integers(0, 256, size=(300, 300, 3), dtype=np.uint8), compression="zlib",
                         rowsperstrip=300, photometric="rgb")
        status, out, err = run("verify", "--trace", noise)
        self.assertEqual(status, 0, err)
        sends = re.findall(r"-> ZelMain\s+(\S+)(?: (\d+))?", err)
        names = [name for name, _ in sends]
        self.assertEqual(names[0], "MsgTag")
        self.assertIn("MsgPrepare", names)
        self.assertLess(names.index("MsgPrepare"), names.index("MsgOpen"))
        self.assertEqual(names[-1], "MsgClose")
        chunks = [int(count) for name, count in sends if name == "MsgData"]
        # The strip's chunks, then the zero count that ends its stream.
        self.assertEqual(chunks[-1], 0)
        self.assertTrue(all(0 < c <= 65535 for c in chunks[:-1]), chunks)
        self.assertEqual(chunks[:4], [65535] * 4)
        self.assertIn("ZelMain(MsgQueryPrivateSize) = 96", err)
        self.assertRegex(err, r"announceLink\s+MsgDeclareTag 1, 0x40103")
        self.assertRegex(err, r"tagEchoLink\s+MsgTag 259 Compression = 8")
        self.assertRegex(err, r"default procedure\s+MsgTag\|MsgRewrittenFlag 259 Compression = 1")
        self.assertRegex(err, r"outputLink\s+MsgData 8192 bytes")
        # After each strip of a page, a zero-count MsgData ends its stream.
        status, out, err = run("verify", "--trace", "--page", 1, source)
        self.assertEqual(status, 0)
        data = re.findall(r"-> ZelMain\s+MsgData (\d+) bytes", err)
        strips = 8  # 29 rows in strips of 4
        self.assertEqual(data.count("0"), strips)
        self.assertNotEqual(data[0], "0")
        self.assertEqual(data[-1], "0")


class Install(ToolTest):
    """`cmake --install` gives another project everything to use the filter:
    libraries, headers, program, CMake package and pkg-config file."""

    def test_install_and_use(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", prefix], check=True,
                       capture_output=True)
        files = {os.path.relpath(os.path.join(root, name), prefix)
                 for root, _, names in os.walk(prefix) for name in names}
        libdir = os.path.dirname(next(f for f in files if f.endswith("/libzelflate.so")))
        major = ARGS.version.split(".")[0]
        for expected in ("bin/zelflate", f"{libdir}/libzelflate.so", f"{libdir}/libzelflate.so.{major}",
                         f"{libdir}/libzelflate.so.{ARGS.version}", f"{libdir}/libzeldfltz.so",
                         "include/zelflate/zelflate.h", "include/zelflate/host_services.h",
                         f"{libdir}/cmake/zelflate/zelflateConfig.cmake",
                         f"{libdir}/cmake/zelflate/zelflateConfigVersion.cmake", f"{libdir}/pkgconfig/zelflate.pc",
                         "share/man/man1/zelflate.1"):
            self.assertIn(expected, files)
        # The headers are the public two; the stand-in's test controls
        # (host_testing.h) are the project's own.
        self.assertEqual(sorted(f for f in files if f.startswith("include/")),
                         ["include/zelflate/host_services.h", "include/zelflate/zelflate.h"])
        with open(os.path.join(prefix, "share/man/man1/zelflate.1"), "rb") as installed, open(MANUAL, "rb") as source:
            self.assertEqual(installed.read(), source.read())

        # Every installed library and program has a runpath of entries
        # relative to $ORIGIN or absolute, also when installed a second time
        # over the first (the files are then up to date).
        def is_elf(path):
            with open(path, "rb") as f:
                return not os.path.islink(path) and f.read(4) == b"\x7fELF"
        elves = [os.path.join(prefix, f) for f in sorted(files) if is_elf(os.path.join(prefix, f))]
        self.assertIn(os.path.join(prefix, "bin", "zelflate"), elves)
        for attempt in ("first", "again"):
            if attempt == "again":
                subprocess.run(["cmake", "--install", ARGS.build_dir, "--prefix", prefix], check=True,
                               capture_output=True)
            done = subprocess.run(["cmake", "-DFILES=" + "|".join(elves), "-DREADELF=readelf", "-P", RUNPATH_CHECK],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, attempt + ": " + done.stdout + done.stderr)
            self.assertIn(f"{len(elves)} files checked", done.stdout + done.stderr)
            runpaths = re.findall(r"\((?:RUNPATH|RPATH)\).*\[(.*)\]",
                                  subprocess.run(["readelf", "-d", *elves], check=True, capture_output=True,
                                                 text=True).stdout)
            self.assertEqual(sorted(runpaths), ["$ORIGIN", "$ORIGIN/" + os.path.relpath(libdir, "bin")], attempt)

        # The installed program finds the installed filter.
        program = os.path.join(prefix, "bin", "zelflate")
        done = subprocess.run([program, "verify", "--sample"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # The version: the installed header's, the library's names and
        # soname, string 128, the program's --version.
        with open(os.path.join(prefix, "include/zelflate/zelflate.h")) as f:
            self.assertEqual(header_version(f.read()), ARGS.version)
        self.assert_versioned_library(os.path.join(prefix, libdir), os.path.join(prefix, libdir, "libzeldfltz.so"))
        done = subprocess.run([program, "--version"], capture_output=True, text=True)
        self.assertEqual(done.stdout.strip(), f"zelflate Version {ARGS.version}", done.stderr)

        # A project that links the filter through the CMake package (of this
        # version exactly), and loads it by the path the package gives.
        project = self.path("consumer")
        os.mkdir(project)
        with open(os.path.join(project, "main.c"), "w") as f:
            f.write(CONSUMER_SOURCE)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write(CONSUMER_CMAKE)
        build = os.path.join(project, "build")
        flags = "-fsanitize=address,undefined" if ARGS.sanitize else ""
        # Ninja, as the project's own builds: nothing here needs make.
        subprocess.run(["cmake", "-S", project, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}",
                        f"-DVERSION={ARGS.version}",
                        f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"],
                       check=True, capture_output=True)
        subprocess.run(["cmake", "--build", build], check=True, capture_output=True)
        done = subprocess.run([os.path.join(build, "consumer")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("linked: 96", done.stdout)
        self.assertIn("loaded: 96", done.stdout)
        self.assertIn(prefix, done.stdout)
        self.assertIn(f"from {prefix}/{libdir}/libzelflate.so.{major}\n", done.stdout)
        self.assertIn(f"header {ARGS.version}, string 128: zelflate Version {ARGS.version}\n", done.stdout)
        self.assertIn(f"table 128: zelflate Version {ARGS.version}\ntable 129: |", done.stdout)
        self.assertIn("table 130: Copyright", done.stdout)
        # A host that loads the plain name still finds the filter.
        plain = subprocess.run([os.path.join(build, "consumer"), os.path.join(prefix, libdir, "libzelflate.so")],
                               capture_output=True, text=True)
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)
        self.assertIn("loaded: 96", plain.stdout)

        # pkg-config gives the same.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
        flags_out = subprocess.run(["pkg-config", "--cflags", "--libs", "zelflate"], env=env, check=True,
                                   capture_output=True, text=True).stdout.split()
        self.assertIn("-I" + os.path.join(prefix, "include"), flags_out)
        self.assertIn("-lzelflate", flags_out)
        filter_path = subprocess.run(["pkg-config", "--variable=filter", "zelflate"], env=env, check=True,
                                     capture_output=True, text=True).stdout.strip()
        self.assertEqual(filter_path, os.path.join(prefix, libdir, f"libzelflate.so.{major}"))
        version = subprocess.run(["pkg-config", "--modversion", "zelflate"], env=env, check=True,
                                 capture_output=True, text=True).stdout.strip()
        self.assertEqual(version, ARGS.version)

    def test_versioned_names_in_the_build_tree(self):
        self.assert_versioned_library(os.path.join(ARGS.build_dir, "filter"),
                                      os.path.join(ARGS.build_dir, "host", "libzeldfltz.so"))
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "zelflate",
                               "zelflate.h")) as f:
            self.assertEqual(header_version(f.read()), ARGS.version)

    def assert_versioned_library(self, folder, services):
        """libzelflate.so.MAJOR.MINOR.PATCH with the soname libzelflate.so.MAJOR,
        and the links libzelflate.so.MAJOR and libzelflate.so to it; the
        services library keeps the plain soname libzeldfltz.so, which a
        host's own library has too, and the filter needs that name."""
        major = ARGS.version.split(".")[0]
        real = os.path.join(folder, f"libzelflate.so.{ARGS.version}")
        self.assertFalse(os.path.islink(real), real)
        for link in (f"libzelflate.so.{major}", "libzelflate.so"):
            self.assertTrue(os.path.islink(os.path.join(folder, link)), link)
            self.assertEqual(os.path.realpath(os.path.join(folder, link)), os.path.realpath(real))
        dynamic = subprocess.run(["readelf", "-d", real], check=True, capture_output=True, text=True).stdout
        self.assertIn(f"Library soname: [libzelflate.so.{major}]", dynamic)
        self.assertIn("Shared library: [libzeldfltz.so]", dynamic)
        services = subprocess.run(["readelf", "-d", services], check=True, capture_output=True, text=True).stdout
        self.assertIn("Library soname: [libzeldfltz.so]", services)


def header_version(text):
    """MAJOR.MINOR.PATCH of zelflate.h's ZEL_VERSION_ macros."""
    return ".".join(re.search(rf"^#define ZEL_VERSION_{part} (\d+)$", text, re.MULTILINE)[1]
                    for part in ("MAJOR", "MINOR", "PATCH"))


CONSUMER_CMAKE = """\
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(zelflate ${VERSION} EXACT CONFIG REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE zelflate::zelflate zelflate::zeldfltz ${CMAKE_DL_LIBS})
target_compile_definitions(consumer PRIVATE FILTER_PATH="${ZELFLATE_FILTER_PATH}")
"""

CONSUMER_SOURCE = """\
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <zelflate/host_services.h>
#include <zelflate/zelflate.h>

/* Loads the filter at FILTER_PATH, or at the path given. */
int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : FILTER_PATH;
    unsigned char record[ZelRecordMinSize + ZelPrivateSize];
    memset(record, 0, sizeof record);
    printf("linked: %d\\n", ZelMain(record, MsgQueryPrivateSize, 0, 0));
    void* library = dlopen(path, RTLD_NOW);
    if (library == NULL) {
        printf("cannot load %s: %s\\n", path, dlerror());
        return 1;
    }
    int32_t (*entry)(void*, uint32_t, uint64_t, uint64_t);
    void* symbol = dlsym(library, "ZelMain");
    memcpy(&entry, &symbol, sizeof entry);
    printf("loaded: %d from %s\\n", entry(record, MsgQueryPrivateSize, 0, 0), path);
    void* module = NULL;
    char version[64] = "";
    entry(record, MsgGetModule, 0, (uint64_t)(uintptr_t)&module);
    HostLoadString(module, ZelStringVersion, version, sizeof version);
    printf("header %d.%d.%d, string 128: %s\\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH, version);
    /* The way of a host without the stand-in's HostLoadString. */
    const ZelStringResource* table = (const ZelStringResource*)dlsym(module, ZEL_STRING_TABLE_SYMBOL);
    for (; table != NULL && table->text != NULL; table++) {
        printf("table %u: %s\\n", (unsigned)table->id, table->text);
    }
    return 0;
}
"""


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--zelflate", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--given-back", required=True)
    parser.add_argument("--tiffcp", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--sanitize", action="store_true")
    parser.add_argument("group", nargs="*")
    ARGS, rest = parser.parse_known_args()
    ARGS.work = os.path.abspath(ARGS.work)
    unittest.main(argv=[sys.argv[0], *ARGS.group, *rest], verbosity=2)


if __name__ == "__main__":
    main()
