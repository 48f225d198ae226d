#!/usr/bin/env python3
"""report.py: the benchmark's TSV (imgdefl_bench --tsv, schema in bench/tsv.h)
as one self-contained page and the same charts as PNG files beside it.

    report.py TSV OUTDIR [--tables FILE]

OUTDIR/report.html: the run's machine, compiler, library versions and date in
its head; per raster class and for the raster total MB/s (log scale) against
the compressed size in percent of the input, one mark per codec and level;
MB/s against threads for the parallel rows and the tools; the peak memory of
a job against its input size; then tables of the same numbers, and FILE (the
harness's printed tables) as it is. The charts are inline SVG: the page has
no scripts, style sheets, images or fonts from anywhere else and opens from
disk. Each chart is also OUTDIR/<name>.png.

Exit status 0, or 1 with a message when the TSV cannot be read.
"""
import argparse
import html
import io
import os
import re
import sys

COLUMNS = ["kind", "class", "codec", "param", "threads", "input_bytes", "output_bytes", "seconds",
           "mb_per_s", "peak_bytes", "tool"]
INTEGER_COLUMNS = {"threads", "input_bytes", "output_bytes", "tool"}
FLOAT_COLUMNS = {"seconds", "mb_per_s"}

# The classes that get a chart of their own, in page order; the tables show
# every class the TSV holds.
CHART_CLASSES = ["photo", "synthetic", "bilevel", "raster total"]
CLASS_ORDER = CHART_CLASSES + ["context", "all files"]

# Ours first, then the libraries, then the tools; a codec not listed here
# still gets a mark, in a colour of its own after these.
STYLES = {
    "engine": dict(color="#d62728", marker="D", size=7),
    "VorMain": dict(color="#7f0000", marker="*", size=13),
    "parallel": dict(color="#d62728", marker="*", size=11),
    "zlib": dict(color="#1f77b4", marker="o", size=7),
    "libdeflate": dict(color="#2ca02c", marker="s", size=7),
    "igzip": dict(color="#9467bd", marker="^", size=8),
    "pigz": dict(color="#8c564b", marker="v", size=8),
    "zstd": dict(color="#ff7f0e", marker="P", size=8),
    "VorMain-win32": dict(color="#7f0000", marker="X", size=9),
    "zlib-win32": dict(color="#1f77b4", marker="X", size=9),
    "imgdefl-cli": dict(color="#7f0000", marker="h", size=9),
    "zlib-process": dict(color="#1f77b4", marker="h", size=9),
}
# The formats of the codecs run as processes; the others write zlib streams.
FORMATS = {"igzip": "gzip", "pigz": "gzip", "zstd": "zstd"}
# Our own rows, which the table of peers leaves out; VorMain-* rows (other
# builds of the module) too.
OURS = {"engine", "VorMain", "imgdefl-cli"}
SPARE_COLOURS = ["#e377c2", "#17becf", "#bcbd22", "#7f7f7f"]
MIB = 1 << 20


class ReportError(Exception):
    pass


def read_tsv(path):
    """Returns (metadata as a list of (key, value), rows as dicts)."""
    try:
        # A stray byte in a line of metadata (a tool's odd version line) must
        # not cost the report.
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise ReportError(f"cannot read {path}: {e.strerror}")
    metadata, rows, header = [], [], None
    for number, line in enumerate(lines, 1):
        if line.startswith("#"):
            key, sep, value = line[1:].strip().partition(":")
            if sep:
                metadata.append((key.strip(), value.strip()))
            continue
        if not line.strip():
            continue
        fields = line.split("\t")
        if header is None:
            if fields != COLUMNS:
                raise ReportError(f"{path}:{number}: not a benchmark TSV: the header must be "
                                  f"{' '.join(COLUMNS)}")
            header = fields
            continue
        if len(fields) != len(COLUMNS):
            raise ReportError(f"{path}:{number}: {len(fields)} fields, {len(COLUMNS)} expected")
        row = dict(zip(COLUMNS, fields))
        try:
            for c in INTEGER_COLUMNS:
                row[c] = int(row[c])
            for c in FLOAT_COLUMNS:
                row[c] = float(row[c])
            row["peak_bytes"] = int(row["peak_bytes"]) if row["peak_bytes"] else None
        except ValueError as e:
            raise ReportError(f"{path}:{number}: {e}")
        if row["input_bytes"] <= 0:
            raise ReportError(f"{path}:{number}: input_bytes must be positive")
        rows.append(row)
    if header is None:
        raise ReportError(f"{path}: no header line")
    return metadata, rows


def level_key(row):
    """Orders the levels of one codec: numbers by value, anything else after."""
    p = row["param"]
    return (0, int(p), "") if p.isdigit() else (1, 0, p)


def codec_label(row):
    label = row["codec"] + (f" {row['param']}" if row["param"] else "")
    return label + (" (tool)" if row["tool"] else "")


def size_percent(row):
    return 100.0 * row["output_bytes"] / row["input_bytes"]


class Styler:
    """The same colour and marker for a codec on every chart."""

    def __init__(self):
        self.extra = {}

    def __call__(self, codec):
        if codec in STYLES:
            return STYLES[codec]
        if codec not in self.extra:
            colour = SPARE_COLOURS[len(self.extra) % len(SPARE_COLOURS)]
            self.extra[codec] = dict(color=colour, marker="X", size=8)
        return self.extra[codec]


def series(rows, key):
    """Groups rows by key(row), in the order the groups first appear."""
    groups = {}
    for r in rows:
        groups.setdefault(key(r), []).append(r)
    return groups


def empty_chart(ax, text):
    ax.set_axis_off()
    ax.text(0.5, 0.5, text, ha="center", va="center", fontsize=13, wrap=True, transform=ax.transAxes)


def readable_log_ticks(ax, values):
    """Plain numbers at 1, 2, 3 and 5 times each power of ten the values span,
    in place of bare powers of ten."""
    from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator
    low, high = min(values) / 1.3, max(values) * 1.3
    ticks, decade = [], 0.01
    while decade < high * 10:
        ticks += [decade * m for m in (1, 2, 3, 5) if low <= decade * m <= high]
        decade *= 10
    ax.set_ylim(low, high)
    ax.yaxis.set_major_locator(FixedLocator(ticks))
    ax.yaxis.set_major_formatter(lambda v, _: f"{v:g}")
    ax.yaxis.set_minor_locator(NullLocator())
    ax.yaxis.set_minor_formatter(NullFormatter())


def speed_chart(plt, style, rows, klass):
    fig, ax = plt.subplots(figsize=(9, 6))
    picked = [r for r in rows if r["kind"] == "speed" and r["class"] == klass and r["threads"] == 1]
    if not picked:
        empty_chart(ax, f"No speed rows for {klass} in this run.")
        return fig
    for (codec, tool), group in series(picked, lambda r: (r["codec"], r["tool"])).items():
        group.sort(key=level_key)
        s = style(codec)
        xs = [size_percent(r) for r in group]
        ys = [r["mb_per_s"] for r in group]
        face = "none" if tool else s["color"]
        label = codec + (f" (process, {FORMATS.get(codec, 'zlib')} format)" if tool else "")
        ax.plot(xs, ys, linestyle=":" if tool else "-", linewidth=1, color=s["color"], marker=s["marker"],
                markersize=s["size"], markerfacecolor=face, markeredgecolor=s["color"], label=label)
        for r, x, y in zip(group, xs, ys):
            if r["param"]:
                ax.annotate(r["param"], (x, y), xytext=(5, 4), textcoords="offset points", fontsize=8,
                            color=s["color"])
    ax.set_yscale("log")
    readable_log_ticks(ax, [r["mb_per_s"] for r in picked])
    ax.set_xlabel("compressed size, % of the input (left is smaller)")
    ax.set_ylabel("MB/s, 10^6 input bytes per second (log scale; up is faster)")
    total = picked[0]["input_bytes"] / 1e6
    ax.set_title(f"{klass}: speed against size, one thread ({total:.2f} MB); numbers are levels")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    return fig


def threads_chart(plt, style, rows):
    fig, ax = plt.subplots(figsize=(9, 6))
    picked = [r for r in rows if r["kind"] == "threads"]
    if not picked:
        empty_chart(ax, "No threads rows in this run:\nneither the parallel benchmark nor the tools' threads "
                        "table ran.")
        return fig
    counts = sorted({r["threads"] for r in picked})
    groups = series(picked, lambda r: (r["codec"], r["param"], r["class"], r["tool"]))
    inputs = sorted({r["class"] for r in picked})
    for (codec, param, klass, tool), group in groups.items():
        group.sort(key=lambda r: r["threads"])
        s = style(codec)
        xs = [r["threads"] for r in group]
        ys = [r["mb_per_s"] for r in group]
        label = f"{codec}{' ' + param if param else ''}{' (tool)' if tool else ''}"
        if len(inputs) > 1:
            label += f", {klass}"
        ax.plot(xs, ys, color=s["color"], marker=s["marker"], markersize=s["size"],
                markerfacecolor="none" if tool else s["color"], label=label)
        one = [r["mb_per_s"] for r in group if r["threads"] == 1]
        if one and len(group) > 1:
            ax.plot(counts, [one[0] * n for n in counts], linestyle="--", linewidth=1, color=s["color"],
                    alpha=0.5, label=f"{codec}: ideal (one thread's speed times N)")
    if not any(r["codec"] == "parallel" for r in picked):
        ax.text(0.02, 0.97, "no rows of the parallel driver in this run", transform=ax.transAxes, va="top",
                fontsize=10, color="#d62728")
    most = max(r["mb_per_s"] for r in picked)
    ax.set_ylim(0, most * 1.6)
    ax.set_xticks(counts)
    ax.set_xlabel("threads")
    ax.set_ylabel("MB/s, 10^6 input bytes per second")
    ax.set_title("One input on N threads" + (f": {inputs[0]}" if len(inputs) == 1 else ""))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(0.0, 0.93))
    fig.tight_layout()
    return fig


def memory_chart(plt, rows):
    fig, ax = plt.subplots(figsize=(9, 6))
    picked = [r for r in rows if r["kind"] == "memory" and r["peak_bytes"] is not None]
    if not picked:
        empty_chart(ax, "No memory rows in this run.")
        return fig
    files = [r for r in picked if r["param"] == "file"]
    if files:
        ax.plot([r["input_bytes"] for r in files], [r["peak_bytes"] for r in files], linestyle="none",
                marker="o", markersize=5, color="#7f7f7f", alpha=0.7, label="a corpus file's job")
    made = [r for r in picked if r["param"] != "file"]
    for i, (klass, group) in enumerate(series(made, lambda r: r["class"]).items()):
        group.sort(key=lambda r: r["input_bytes"])
        # Later series drawn smaller, so that equal peaks leave each visible.
        ax.plot([r["input_bytes"] for r in group], [r["peak_bytes"] for r in group], marker="os^v"[i % 4],
                markersize=max(4, 11 - 3 * i), color=SPARE_COLOURS[i % len(SPARE_COLOURS)] if i else "#d62728",
                label=f"{klass}, made at these sizes")
    ax.axhline(MIB, color="black", linestyle="--", linewidth=1, label="1 MiB, the bound per job")
    ax.yaxis.set_major_formatter(lambda v, _: f"{v:,.0f}")
    ax.set_xscale("log")
    ax.xaxis.set_major_formatter(lambda v, _: f"{v / 1e6:g} MB")
    ax.set_ylim(0, max(MIB, max(r["peak_bytes"] for r in picked)) * 1.25)
    ax.set_xlabel("input bytes of the job (log scale)")
    ax.set_ylabel("peak bytes held from the host runtime")
    codecs = sorted({r["codec"] for r in picked})
    ax.set_title(f"Memory per job ({', '.join(codecs)}) against input size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    return fig


def inline_svg(fig, prefix):
    """The figure as an <svg> element for the page: no XML declaration,
    doctype or metadata, and every id prefixed so that the charts' ids never
    meet."""
    buffer = io.StringIO()
    fig.savefig(buffer, format="svg", metadata={"Date": None})
    svg = buffer.getvalue()
    svg = svg[svg.index("<svg"):]
    # The RDF block names its vocabularies by web address; the page's head
    # says what it would.
    svg = re.sub(r"<metadata>.*?</metadata>\s*", "", svg, flags=re.S)
    svg = re.sub(r'\bid="([^"]*)"', lambda m: f'id="{prefix}{m.group(1)}"', svg)
    svg = re.sub(r'((?:xlink:)?href)="#([^"]*)"', lambda m: f'{m.group(1)}="#{prefix}{m.group(2)}"', svg)
    svg = re.sub(r"url\(#([^)]*)\)", lambda m: f"url(#{prefix}{m.group(1)})", svg)
    return svg


# Control characters that no XML or HTML document may hold, escaped or not.
FORBIDDEN = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def esc(text):
    return html.escape(FORBIDDEN.sub("\ufffd", str(text)), quote=True)


def table(headers, body, klass):
    out = [f'<table class="{klass}"><thead><tr>']
    out += [f"<th>{esc(h)}</th>" for h in headers]
    out.append("</tr></thead><tbody>")
    for cells in body:
        out.append("<tr>" + "".join(f"<td>{esc(c)}</td>" for c in cells) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def ordered_classes(rows):
    seen = []
    for r in rows:
        if r["class"] not in seen:
            seen.append(r["class"])
    return sorted(seen, key=lambda c: (CLASS_ORDER.index(c) if c in CLASS_ORDER else len(CLASS_ORDER), c))


def speed_table(rows):
    """Codecs down, classes across: MB/s and size in percent of the input."""
    speed = [r for r in rows if r["kind"] == "speed"]
    classes = ordered_classes(speed)
    codecs = series(speed, codec_label)
    body = []
    for label, group in codecs.items():
        cells = {r["class"]: f"{r['mb_per_s']:.1f} MB/s, {size_percent(r):.1f}%" for r in group}
        body.append([label] + [cells.get(c, "") for c in classes])
    return table(["codec"] + classes, body, "speed")


def peer_table(rows, klass):
    """VorMain against each peer on one class: how many times its speed, and
    the difference of the sizes in points of the input."""
    speed = [r for r in rows if r["kind"] == "speed" and r["class"] == klass]
    ours = [r for r in speed if r["codec"] == "VorMain"]
    if not ours:
        return ""
    v = ours[0]
    body = []
    for r in speed:
        if r["codec"] in OURS or r["codec"].startswith("VorMain"):
            continue
        body.append([codec_label(r), f"{r['mb_per_s']:.1f}", f"{v['mb_per_s'] / r['mb_per_s']:.2f}x",
                     f"{size_percent(r):.1f}%", f"{size_percent(v) - size_percent(r):+.2f}"])
    return (f"<p>VorMain on {esc(klass)}: {v['mb_per_s']:.1f} MB/s, {size_percent(v):.1f}% of the input.</p>" +
            table(["peer", "peer MB/s", "VorMain's speed / peer's", "peer's size",
                   "VorMain's size minus peer's, points"], body, "peers"))


def threads_heading(n):
    return f"{n} thread{'' if n == 1 else 's'}"


def threads_table(rows):
    picked = [r for r in rows if r["kind"] == "threads"]
    if not picked:
        return "<p>No threads rows in this run.</p>"
    counts = sorted({r["threads"] for r in picked})
    body = []
    for key, group in series(picked, lambda r: (codec_label(r), r["class"])).items():
        cells = {r["threads"]: f"{r['mb_per_s']:.1f}" for r in group}
        body.append([key[0], key[1]] + [cells.get(n, "") for n in counts])
    out = table(["codec", "input"] + [threads_heading(n) for n in counts], body, "threads")
    measured = [r for r in picked if r["peak_bytes"] is not None]
    if measured:
        body = []
        for key, group in series(measured, lambda r: (codec_label(r), r["class"])).items():
            cells = {r["threads"]: f"{r['peak_bytes'] / MIB:.1f}" for r in group}
            body.append([key[0], key[1]] + [cells.get(n, "") for n in counts])
        out += ("<p>Peak memory in MiB, as the writer of the rows measured it (for a tool, the process's peak "
                "resident set):</p>" +
                table(["codec", "input"] + [threads_heading(n) for n in counts], body, "threads-memory"))
    return out


def memory_table(rows):
    picked = [r for r in rows if r["kind"] == "memory" and r["peak_bytes"] is not None]
    if not picked:
        return "<p>No memory rows in this run.</p>"
    body = []
    made = [r for r in picked if r["param"] != "file"]
    for r in sorted(made, key=lambda r: (r["class"], r["input_bytes"])):
        body.append([r["codec"], r["class"], f"{r['input_bytes']:,}", f"{r['peak_bytes']:,}"])
    files = [r for r in picked if r["param"] == "file"]
    if files:
        peaks = [r["peak_bytes"] for r in files]
        body.append([files[0]["codec"], f"{len(files)} corpus files",
                     f"{min(r['input_bytes'] for r in files):,} to {max(r['input_bytes'] for r in files):,}",
                     f"{min(peaks):,} to {max(peaks):,}"])
    return table(["codec", "input", "input bytes", "peak bytes"], body, "memory")


def other_tables(rows):
    """Rows of the kinds no chart draws (image writers, say), one table per
    kind, so that nothing the TSV holds is left off the page."""
    out = []
    for kind, group in series([r for r in rows if r["kind"] not in ("speed", "threads", "memory")],
                              lambda r: r["kind"]).items():
        body = [[r["class"], codec_label(r), r["threads"], f"{r['input_bytes']:,}", f"{r['output_bytes']:,}",
                 f"{size_percent(r):.1f}%", f"{r['mb_per_s']:.1f}",
                 f"{r['peak_bytes']:,}" if r["peak_bytes"] is not None else ""] for r in group]
        out.append(f"<h3>Rows of kind {esc(kind)}</h3>" +
                   table(["input", "codec", "threads", "input bytes", "output bytes", "size", "MB/s", "peak bytes"],
                         body, "kind-" + kind))
    return out


STYLE_SHEET = """
body { font-family: sans-serif; margin: 1.5em; max-width: 1100px; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; font-size: 0.85em; }
th, td { border: 1px solid #bbb; padding: 0.2em 0.5em; text-align: right; }
th:first-child, td:first-child { text-align: left; }
table.meta td, table.meta th { text-align: left; }
figure { margin: 1em 0 2em; }
figure svg { width: 100%; height: auto; }
pre { font-size: 0.7em; overflow-x: auto; background: #f6f6f6; padding: 0.5em; }
"""


def write_report(metadata, rows, out_dir, tables_text):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    # The same TSV gives the same SVG ids and bytes from run to run.
    matplotlib.rcParams["svg.hashsalt"] = "imgdefl-report"

    os.makedirs(out_dir, exist_ok=True)
    style = Styler()
    charts = []  # (section, name, caption, figure)
    for klass in CHART_CLASSES:
        if any(r["kind"] == "speed" and r["class"] == klass for r in rows):
            charts.append(("speed", "speed-" + klass.replace(" ", "-"), f"{klass}: MB/s against size",
                           speed_chart(plt, style, rows, klass)))
    if not any(c[0] == "speed" for c in charts):
        charts.append(("speed", "speed", "speed against size", speed_chart(plt, style, rows, "raster total")))
    charts.append(("threads", "threads", "MB/s against threads", threads_chart(plt, style, rows)))
    charts.append(("memory", "memory", "memory per job against input size", memory_chart(plt, rows)))

    figures = {}
    for i, (section, name, caption, fig) in enumerate(charts):
        fig.savefig(os.path.join(out_dir, name + ".png"), format="png", dpi=100)
        figures.setdefault(section, []).append(
            f'<figure id="chart-{esc(name)}">{inline_svg(fig, f"c{i}-")}'
            f"<figcaption>{esc(caption)} (also {esc(name)}.png beside this page)</figcaption></figure>")
        plt.close(fig)

    meta_rows = "".join(f"<tr><th>{esc(k)}</th><td>{esc(v)}</td></tr>" for k, v in metadata)
    title = "imgdefl benchmark report"
    date = next((v for k, v in metadata if k == "date"), "")
    parts = [
        "<!DOCTYPE html>",
        '<html xmlns="http://www.w3.org/1999/xhtml" lang="en"><head><meta charset="utf-8"/>',
        f"<title>{esc(title)}{' ' + esc(date) if date else ''}</title>",
        f"<style>{STYLE_SHEET}</style></head><body>",
        f"<h1>{esc(title)}</h1>",
        f'<table class="meta"><tbody>{meta_rows}</tbody></table>',
        "<p>The charts and the tables below them are drawn from the same TSV rows (bench.tsv beside this "
        "page). Timings depend on what else ran on the machine (the load above); the tools are timed as "
        "processes, start-up included, and their sizes carry their own framing (gzip, zstd).</p>",
        "<h2>Speed against size</h2>", *figures["speed"],
        "<h2>Threads</h2>", *figures["threads"],
        "<h2>Memory per job</h2>", *figures["memory"],
        "<h2>Tables</h2>",
        "<h3>Speed and size, one thread</h3>", speed_table(rows),
        "<h3>VorMain against each peer</h3>", peer_table(rows, "raster total"),
        "<h3>Threads: MB/s</h3>", threads_table(rows),
        "<h3>Memory per job</h3>", memory_table(rows),
        *other_tables(rows),
    ]
    if tables_text is not None:
        parts += ["<h3>The harness's tables</h3>", f"<pre>{esc(tables_text)}</pre>"]
    parts.append("</body></html>\n")
    with open(os.path.join(out_dir, "report.html"), "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    return [name + ".png" for _, name, _, _ in charts]


def main(argv):
    parser = argparse.ArgumentParser(description="The benchmark's TSV as a page and PNG charts.")
    parser.add_argument("tsv")
    parser.add_argument("out_dir")
    parser.add_argument("--tables", help="the harness's printed tables, shown as they are")
    args = parser.parse_args(argv)
    try:
        metadata, rows = read_tsv(args.tsv)
        tables_text = None
        if args.tables:
            try:
                with open(args.tables, encoding="utf-8", errors="replace") as f:
                    tables_text = f.read()
            except OSError as e:
                raise ReportError(f"cannot read {args.tables}: {e.strerror}")
        pngs = write_report(metadata, rows, args.out_dir, tables_text)
    except ReportError as e:
        print(f"report.py: {e}", file=sys.stderr)
        return 1
    print(f"report.py: {os.path.join(args.out_dir, 'report.html')} and {', '.join(pngs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
