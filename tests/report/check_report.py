#!/usr/bin/env python3
"""check_report.py: builds the benchmark report (bench/report.py) from the
fixed sample TSV beside this file and checks what a reader relies on: the page
is well-formed, each inline SVG chart parses as XML on its own, every id is
unique and every in-page reference resolves, nothing points outside the page,
each PNG opens with Pillow and is not blank, the tables carry the TSV's
numbers, a run without threads rows says so, and a broken TSV is refused with
a message. What the charts show is checked by looking at them.

    check_report.py --python PY --report REPORT_PY --sample TSV --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

from PIL import Image

ARGS = None
CHARTS = ["speed-photo", "speed-synthetic", "speed-bilevel", "speed-raster-total", "threads", "memory"]
# Elements that load something from elsewhere, and attributes that name it.
LOADING_ELEMENTS = {"script", "link", "iframe", "object", "embed", "img", "audio", "video", "source", "base",
                    "image", "use", "foreignObject"}
REFERENCE_ATTRIBUTES = {"href", "src", "srcset", "action", "data", "poster", "background"}


def local(name):
    return name.rsplit("}", 1)[-1]


def build(tsv, out_dir, *extra):
    shutil.rmtree(out_dir, ignore_errors=True)
    return subprocess.run([ARGS.python, ARGS.report, tsv, out_dir, *extra], capture_output=True, text=True)


def read_sample():
    with open(ARGS.sample, encoding="utf-8") as f:
        return f.read().splitlines()


def sample_rows(kind):
    rows = []
    header = None
    for line in read_sample():
        if line.startswith("#") or not line:
            continue
        fields = line.split("\t")
        if header is None:
            header = fields
        elif fields[0] == kind:
            rows.append(dict(zip(header, fields)))
    return rows


def write_variant(name, keep):
    path = os.path.join(ARGS.work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(line for line in read_sample() if keep(line)) + "\n")
    return path


class PageChecks:
    """The checks every built page must pass; out_dir is set by the subclass."""
    out_dir = None
    result = None

    @classmethod
    def page_text(cls):
        with open(os.path.join(cls.out_dir, "report.html"), encoding="utf-8") as f:
            return f.read()

    def test_built(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)

    def test_page_is_well_formed_xml(self):
        root = ET.fromstring(self.page_text())
        self.assertEqual(local(root.tag), "html")

    def test_each_inline_svg_parses_alone(self):
        text = self.page_text()
        svgs = re.findall(r"<svg\b.*?</svg>", text, flags=re.S)
        self.assertEqual(len(svgs), len(CHARTS))
        for svg in svgs:
            root = ET.fromstring(svg)
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
            self.assertIn("viewBox", root.attrib)
            drawn = [e for e in root.iter() if local(e.tag) in ("path", "use", "text")]
            self.assertGreater(len(drawn), 20, "an SVG chart with next to nothing drawn")

    def test_ids_unique_and_references_resolve(self):
        root = ET.fromstring(self.page_text())
        ids = [e.attrib["id"] for e in root.iter() if "id" in e.attrib]
        self.assertEqual(len(ids), len(set(ids)), "ids used twice: charts would take each other's parts")
        known = set(ids)
        for e in root.iter():
            for name, value in e.attrib.items():
                targets = re.findall(r"url\(#([^)]*)\)", value)
                if local(name) == "href" and value.startswith("#"):
                    targets.append(value[1:])
                for t in targets:
                    self.assertIn(t, known, f"{local(e.tag)} {local(name)}={value} points at no id")

    def test_nothing_outside_the_page(self):
        root = ET.fromstring(self.page_text())
        for e in root.iter():
            tag = local(e.tag)
            self.assertNotIn(tag, LOADING_ELEMENTS - {"use"}, f"<{tag}> loads from elsewhere")
            for name, value in e.attrib.items():
                if local(name) in REFERENCE_ATTRIBUTES:
                    self.assertTrue(value.startswith("#"), f"<{tag} {local(name)}={value!r}>")
                self.assertIsNone(re.match(r"\s*(https?:|file:|//)", value), f"<{tag} {local(name)}={value!r}>")
                if local(name) == "style":
                    self.assertNotRegex(value, r"url\((?!#)")
            if tag == "style":
                self.assertNotRegex(e.text or "", r"url\((?!#)|@import")

    def test_head_names_the_run(self):
        root = ET.fromstring(self.page_text())
        meta = {}
        for tr in root.iter():
            if local(tr.tag) == "tr":
                cells = [c for c in tr if local(c.tag) in ("th", "td")]
                if len(cells) == 2:
                    meta[cells[0].text] = cells[1].text
        for key in ("machine", "compiler", "zlib", "libdeflate", "date"):
            self.assertTrue(meta.get(key), f"the page's head lacks {key}")

    def test_pngs_open_and_are_not_blank(self):
        pngs = sorted(n for n in os.listdir(self.out_dir) if n.endswith(".png"))
        self.assertEqual(pngs, sorted(c + ".png" for c in CHARTS))
        for name in pngs:
            path = os.path.join(self.out_dir, name)
            with Image.open(path) as image:
                self.assertEqual(image.format, "PNG")
                image.verify()
            with Image.open(path) as image:
                image.load()
                self.assertGreaterEqual(image.size[0], 600)
                self.assertGreaterEqual(image.size[1], 400)
                low, high = image.convert("L").getextrema()
                self.assertLess(low, high, f"{name} is one flat colour")
            self.assertIn(f"{name} beside this page", self.page_text())


def table_rows(root, klass):
    """The table of that class as a list of {column header: cell}."""
    for t in root.iter():
        if local(t.tag) == "table" and t.attrib.get("class") == klass:
            rows = [[(c.text or "") for c in tr if local(c.tag) in ("th", "td")]
                    for tr in t.iter() if local(tr.tag) == "tr"]
            return [dict(zip(rows[0], r)) for r in rows[1:]]
    raise AssertionError(f"no table of class {klass}")


def table_cells(root, klass):
    """The same as {first cell: {column header: cell}}."""
    return {next(iter(r.values())): r for r in table_rows(root, klass)}


def threads_heading(n):
    return f"{n} thread{'' if n == 1 else 's'}"


def label_of(row):
    """How the page names a row's codec."""
    return row["codec"] + (" " + row["param"] if row["param"] else "") + (" (tool)" if row["tool"] == "1" else "")


class FullSample(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out_dir = os.path.join(ARGS.work, "full")
        tables = os.path.join(ARGS.work, "tables.txt")
        with open(tables, "w", encoding="utf-8") as f:
            f.write("Speed <as printed> & \"quoted\"\n")
        cls.result = build(ARGS.sample, cls.out_dir, "--tables", tables)

    def test_speed_table_holds_the_tsv_figures(self):
        cells = table_cells(ET.fromstring(self.page_text()), "speed")
        rows = sample_rows("speed")
        self.assertGreater(len(rows), 50)
        for r in rows:
            label = label_of(r)
            percent = 100.0 * int(r["output_bytes"]) / int(r["input_bytes"])
            self.assertEqual(cells[label][r["class"]], f"{float(r['mb_per_s']):.1f} MB/s, {percent:.1f}%")

    def test_threads_table_holds_the_tsv_figures(self):
        cells = table_cells(ET.fromstring(self.page_text()), "threads")
        rows = sample_rows("threads")
        self.assertTrue(any(r["codec"] == "parallel" for r in rows))
        for r in rows:
            label = label_of(r)
            self.assertEqual(cells[label][threads_heading(int(r["threads"]))], f"{float(r['mb_per_s']):.1f}")
        peaks = table_cells(ET.fromstring(self.page_text()), "threads-memory")
        measured = [r for r in rows if r["peak_bytes"]]
        self.assertTrue(measured)
        for r in measured:
            self.assertEqual(peaks[r["codec"]][threads_heading(int(r["threads"]))], f"{int(r['peak_bytes']) / (1 << 20):.1f}")

    def test_rows_of_other_kinds_listed(self):
        listed = table_rows(ET.fromstring(self.page_text()), "kind-image")
        rows = sample_rows("image")
        self.assertTrue(rows)
        self.assertEqual(sorted((t["input"], t["codec"], t["MB/s"]) for t in listed),
                         sorted((r["class"], label_of(r), f"{float(r['mb_per_s']):.1f}") for r in rows))

    def test_harness_tables_shown_escaped(self):
        self.assertIn("Speed &lt;as printed&gt; &amp; &quot;quoted&quot;", self.page_text())

    def test_same_tsv_same_page(self):
        again = build(ARGS.sample, os.path.join(ARGS.work, "again"),
                      "--tables", os.path.join(ARGS.work, "tables.txt"))
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(os.path.join(ARGS.work, "again", "report.html"), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.page_text())


class WithoutThreadsRows(PageChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out_dir = os.path.join(ARGS.work, "no-threads")
        tsv = write_variant("no-threads.tsv", lambda line: not line.startswith("threads\t"))
        cls.result = build(tsv, cls.out_dir)

    def test_page_says_so(self):
        text = self.page_text()
        # The chart draws its text as glyphs; matplotlib keeps each text's
        # words in a comment beside them.
        chart = text[text.index('id="chart-threads"'):]
        chart = chart[:chart.index("</figure>")]
        self.assertIn("No threads rows in this run", chart)
        self.assertIn("<h3>Threads: MB/s</h3>\n<p>No threads rows in this run.</p>", text)
        self.assertNotIn('class="threads"', text)


class RefusedInput(unittest.TestCase):
    def refused(self, name, keep_or_lines, message):
        if callable(keep_or_lines):
            tsv = write_variant(name, keep_or_lines)
        else:
            tsv = os.path.join(ARGS.work, name)
            with open(tsv, "w", encoding="utf-8") as f:
                f.write(keep_or_lines)
        out_dir = os.path.join(ARGS.work, name + ".out")
        result = build(tsv, out_dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(message, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out_dir, "report.html")))

    def test_wrong_header(self):
        self.refused("header.tsv", "kind\tclass\tcodec\nspeed\tphoto\tzlib\n", "not a benchmark TSV")

    def test_no_header(self):
        self.refused("empty.tsv", "# machine: x\n", "no header line")

    def test_short_row_names_its_line(self):
        lines = read_sample()
        broken = "\n".join(lines[:20] + ["speed\tphoto\tzlib\t6"] + lines[20:]) + "\n"
        self.refused("short.tsv", broken, "short.tsv:21: 4 fields")

    def test_bad_number_names_its_line(self):
        lines = read_sample()
        header = next(i for i, l in enumerate(lines) if l.startswith("kind\t"))
        for column, value, message in [(5, "many", "invalid literal"), (5, "0", "input_bytes must be positive"),
                                       (8, "fast", "could not convert"), (9, "1.5", "invalid literal")]:
            fields = lines[header + 1].split("\t")
            fields[column] = value
            broken = "\n".join(lines[:header + 1] + ["\t".join(fields)] + lines[header + 2:]) + "\n"
            with self.subTest(column=column, value=value):
                self.refused("number.tsv", broken, f"number.tsv:{header + 2}: ")
                self.refused("number.tsv", broken, message)

    def test_bytes_that_are_not_utf8_are_read_as_replaced(self):
        path = os.path.join(ARGS.work, "bytes.tsv")
        with open(path, "wb") as f:
            f.write(b"# filter: x\x9c\x03\x00\n" + "\n".join(read_sample()).encode() + b"\n")
        result = build(path, os.path.join(ARGS.work, "bytes.out"))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(ARGS.work, "bytes.out", "report.html"), encoding="utf-8") as f:
            ET.fromstring(f.read())

    def test_missing_file(self):
        result = build(os.path.join(ARGS.work, "absent.tsv"), os.path.join(ARGS.work, "absent.out"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot read", result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--python", "--report", "--sample", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
