#!/usr/bin/env python3
"""Turns the figures of one scripts/bench.sh run into docs/performance.md and the data of its plot.

usage: bench-report.py MACHINE_FILE RENDER_FILE RENDER_DESCRIPTOR_FILE RATIO_FILE SETTINGS MARKDOWN_OUT
                       PLOT_DATA_OUT

RENDER_DESCRIPTOR_FILE holds the same run of qrm-render-bench with the kernel's copies refused.
"""
import statistics
import sys

machine_file, render_file, render_descriptor_file, ratio_file, settings, markdown_out, plot_out = sys.argv[1:8]

CASES = ("a", "b", "c")
# The smallest copy that the plug-in and the library have the kernel make (kernel-copy.h).
KERNEL_COPY_MIN_BYTES = 3 << 20


def fields_of(words):
    return dict(word.split("=", 1) for word in words if "=" in word)


def read_render(path):
    """From qrm-render-bench's lines: {size: {case or "total": fields}} and
    {size: {round: {case: fields}}}."""
    summary, rounds = {}, {}
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0].startswith("case="):
            fields = fields_of(words)
            summary.setdefault(fields["size"], {})[fields["case"]] = fields
        elif words[0] == "total":
            fields = fields_of(words)
            summary.setdefault(fields["size"], {})["total"] = fields
        elif words[0] == "phase":
            fields = fields_of(words)
            rounds.setdefault(fields["size"], {}).setdefault(int(fields["round"]), {})[fields["case"]] = fields
    return summary, rounds


def read_ratios(path):
    """{benchmark name: ratio} from the "ratio" lines of publish-bench."""
    ratios = {}
    for line in open(path):
        words = line.split()
        if len(words) == 4 and words[0] == "ratio":
            ratios[words[1]] = float(words[3])
    return ratios


def paired(size, key, rounds):
    """Medians over the rounds, in ms: of a, b and c; of each round's own c - a (the floor); and of
    each round's own b - c (what the grabber adds beyond the floor). b and c are always measured
    one right after the other, so their difference is the best paired of all; the added time is
    the floor plus that difference."""
    complete = [r for r in rounds[size].values() if all(k in r for k in CASES)]
    value = lambda r, k: float(r[k][key]) / 1000.0
    median = statistics.median
    times = {k: median(value(r, k) for r in complete) for k in CASES}
    extra = [value(r, "b") - value(r, "c") for r in complete]
    times["floor"] = median(value(r, "c") - value(r, "a") for r in complete)
    times["extra"] = median(extra)
    times["extra_range"] = (min(extra), max(extra))
    times["added"] = times["floor"] + times["extra"]
    times["ratio"] = times["added"] / times["floor"] if times["floor"] > 0 else float("inf")
    return times


def row(size, t):
    low, high = t["extra_range"]
    return (
        f"| {label(size)} | {t['a']:.1f} | {t['b']:.1f} | {t['c']:.1f} | {t['floor']:.1f} "
        f"| {t['extra']:.1f} ({low:.1f} to {high:.1f}) | {t['added']:.1f} | {t['ratio']:.2f} |"
    )


def label(size):
    return size.replace("x", " × ")


def verdict(ok):
    return "met" if ok else "**missed**"


machine = open(machine_file).read().strip()
summary, rounds = read_render(render_file)
ratios = read_ratios(ratio_file)
sizes = sorted(summary, key=lambda s: int(s.split("x")[0]))
if len(sizes) < 4 or not ratios or any(len(summary[s]) < 4 for s in sizes):
    sys.exit("bench-report.py: the benchmarks did not give every figure")

wall = {s: paired(s, "median_us", rounds) for s in sizes}
cpu = {s: paired(s, "cpu_us", rounds) for s in sizes}
descriptor_summary, descriptor_rounds = read_render(render_descriptor_file)
if sorted(descriptor_summary) != sorted(summary):
    sys.exit("bench-report.py: the run through the descriptor did not give every size")
descriptor_wall = {s: paired(s, "median_us", descriptor_rounds) for s in sizes}
descriptor_cpu = {s: paired(s, "cpu_us", descriptor_rounds) for s in sizes}

wall_rows, cpu_rows, publication_rows, plot = [], [], [], []
for s in sizes:
    w, c = wall[s], cpu[s]
    b = summary[s]["b"]
    total = summary[s]["total"]
    lagged = " / ".join(summary[s][k]["lagged"] for k in CASES)
    wall_rows.append(row(s, w) + f" {lagged} |")
    cpu_rows.append(row(s, c))
    seconds = float(b["seconds"])
    publication_rows.append(
        f"| {label(s)} | {int(b['publications']) / seconds:.1f} / {int(b['renders']) / seconds:.1f} "
        f"| {total['publications']} / {total['renders']} | {total['copied']} | {total['missed']} |"
    )
    width, height = (int(v) for v in s.split("x"))
    plot.append(
        f'{s} {width * height / 1e6:.4f} {w["added"]:.3f} {w["floor"]:.3f} {c["added"]:.3f} {c["floor"]:.3f}'
    )

with open(plot_out, "w") as out:
    out.write("# size megapixels wall_added wall_floor cpu_added cpu_floor (ms per frame)\n")
    out.write("\n".join(plot) + "\n")

copy_rows = []
goal_copies = True
for s in sizes:
    w, h = s.split("x")
    get = lambda name: ratios.get(name, float("nan"))
    path = get(f"pack_and_publish/{w}/{h}")
    goal_copies = goal_copies and path <= 1.1
    copy_rows.append(
        f"| {label(s)} | {get(f'pack/{w}/{h}/0'):.2f} | {get(f'pack/{w}/{h}/64'):.2f} "
        f"| {get(f'publish/{w}/{h}'):.2f} | {path:.2f} | {get(f'mark_overhead/{w}/{h}'):.3f} |"
    )

reader_rows = []
goal_reader = True
for s in sizes:
    w, h = s.split("x")
    get = lambda name: ratios.get(name, float("nan"))
    copy, proven = get(f"reader_copy/{w}/{h}"), get(f"reader_proven_copy/{w}/{h}")
    if s != "640x360":
        goal_reader = goal_reader and copy <= 1.6 and proven <= 1.6
    reader_rows.append(f"| {label(s)} | {copy:.2f} | {proven:.2f} |")

# Each route against memcpy into or out of a mapping; the publication and the library's copy also as a
# share of what pwrite and pread take in the same run.
route_rows = []
goal_route_hd = goal_route_all = True
for s in sizes:
    w, h = s.split("x")
    get = lambda name: ratios.get(f"{name}/{w}/{h}", float("nan"))
    into = {k: get(f"into_section/{k}") for k in ("pwrite", "process_vm_writev", "publish_frame")}
    out = {k: get(f"out_of_section/{k}") for k in ("pread", "process_vm_readv", "library")}
    publication_share = into["publish_frame"] / into["pwrite"]
    library_share = out["library"] / out["pread"]
    paired_into, paired_out = get("kernel_over_descriptor/into"), get("kernel_over_descriptor/out_of")
    # Below 3 MiB both sides copy through the descriptor: there they are pwrite and pread.
    if int(w) * int(h) * 4 >= KERNEL_COPY_MIN_BYTES:
        goal_route_all = goal_route_all and paired_into <= 1.0 and paired_out <= 1.0
    if s == "1920x1080":
        goal_route_hd = paired_into <= 0.75 and paired_out <= 0.75
    route_rows.append(
        f"| {label(s)} | {into['pwrite']:.2f} | {into['process_vm_writev']:.2f} | {into['publish_frame']:.2f} "
        f"| {publication_share:.2f} | {out['pread']:.2f} | {out['process_vm_readv']:.2f} | {out['library']:.2f} "
        f"| {library_share:.2f} | {paired_into:.2f} | {paired_out:.2f} |"
    )

descriptor_rows = []
goal_frame_cost = True
for s in sizes:
    kernel, descriptor = cpu[s]["extra"], descriptor_cpu[s]["extra"]
    goal_frame_cost = goal_frame_cost and kernel <= descriptor
    descriptor_rows.append(
        f"| {label(s)} | {wall[s]['extra']:.1f} | {descriptor_wall[s]['extra']:.1f} "
        f"| {kernel:.1f} | {descriptor:.1f} |"
    )

goal_wall = all(wall[s]["ratio"] <= 1.2 for s in sizes)
goal_cpu = all(cpu[s]["ratio"] <= 1.2 for s in sizes)
goal_publications = all(summary[s]["total"]["publications"] == summary[s]["total"]["renders"] for s in sizes)
hd = "1920x1080"

text = f"""# Performance

What the QRM+ Frame grabber filter costs OBS, measured by `scripts/bench.sh`, which also wrote
this page. Run it again to measure your own machine; it takes a few minutes.

**Machine:** {machine}

**At 1080p30** on this machine the filter adds about {cpu[hd]['added']:.0f} ms of processor time to each
frame OBS renders ({wall[hd]['added']:.0f} ms of the graphics thread's time). The readback that any
synchronous capture needs accounts for {cpu[hd]['floor']:.0f} ms of it ({wall[hd]['floor']:.0f} ms) on its own, the filter's
two copies of the frame for {cpu[hd]['extra']:.1f} ms ({wall[hd]['extra']:.1f} ms), as the median of each round's b − c below.

## How it is measured

Headless libobs on Mesa's software rasteriser (llvmpipe): a plain image-like source (a texture drawn
through the effect libobs hands it) the size of the canvas, canvas and output at that size, 30 fps,
a raw video output active (as while recording or streaming, so that each frame's drawing finishes
inside the graphics thread's loop), and a reader process that copies every published frame out of
the shared memory section. Three cases:

- **a**: the source alone.
- **b**: the source with the QRM+ Frame grabber.
- **c**: the floor: the source with a test-only filter that renders it into a texture, stages,
  maps and unmaps that texture and draws it, and does nothing else. It is the readback that a
  synchronous capture cannot avoid; the grabber adds its two processor copies of the frame to it.

The three cases take turns at each size ({settings}), in the order a, b, c, then c, b, a, and so
on; after each switch the frame in flight and the next are left out. Pairing the cases this
closely is what lets load from other programs on the machine fall on all three alike. Each phase
gives the median of its frames' times; a, b and c below are the medians of those over the
rounds. The floor is the median over the rounds of each round's own c − a. What the grabber adds
beyond the floor, its two copies, is the median over the rounds of each round's own b − c (b and
c always run one right after the other); its range over the rounds shows how much noise the
machine made: while the spread is far larger than the difference, a ratio near the goal's limit
says more about the machine than about the filter. The added time b − a is the floor plus b − c.

- **Graphics thread:** libobs's own profiler figure for its graphics thread loop (the time OBS's
  statistics call render time), per frame. On a shared machine it also holds the time the thread
  waited for a processor, so it is the noisier of the two.
- **Processor time:** the processor time of the whole OBS process (Mesa's rasteriser threads
  included, the reader not) per frame rendered.

## Time per frame (ms)

Graphics thread:

| size | a | b | c | floor c − a | b − c (range over rounds) | added b − a | (b − a) / (c − a) | lagged frames a / b / c |
|---|---|---|---|---|---|---|---|---|
""" + "\n".join(wall_rows) + """

Processor time:

| size | a | b | c | floor c − a | b − c (range over rounds) | added b − a | (b − a) / (c − a) |
|---|---|---|---|---|---|---|---|
""" + "\n".join(cpu_rows) + """

![Time the filter adds per frame against resolution, with the floor beside it](performance.png)

## Publications

Publications are counted by frame number in the section, frames rendered by the source itself:
per second over case b's phases, and in all over the whole run (which also counts the frames
outside the measured phases). The reader polls the header every millisecond and copies each new
frame out.

| size | publications / frames rendered per s | publications / frames rendered, whole run | frames the reader copied | frames the reader missed |
|---|---|---|---|---|
""" + "\n".join(publication_rows) + """

## The two processor copies

Google Benchmark, in the same run: each subject and its plain `memcpy` baseline of the same bytes
are timed in turns within one loop, on buffers of their own, and the ratio of their sums is taken;
below is the median of that ratio over repetitions run in random order. The pack and the
publication are each set against one plain copy, both back to back against two plain copies (the
second reading what the first wrote).

On Linux the publication is made by the kernel's copy into OBS's own mapping of the section
(`process_vm_writev`; see *Into and out of the section*), never by a store into the mapping, with
the completion mark's writes around it: another process can shrink the object at any time, and a
store into a mapping of a shrunk object would kill OBS with SIGBUS. That copy into the shared pages
is what the `publish_frame` column sets against a plain `memcpy`. The last column is
the completion mark alone (its check that no one else wrote the section, its begin and its end,
around a write of the header) as a share of one plain copy of the frame.

| size | pack, rows w × 4 apart | pack, rows w × 4 + 64 apart | `publish_frame` | pack + publish | completion mark |
|---|---|---|---|---|---|
""" + "\n".join(copy_rows) + """

## The reader's copy

The same pairing for the reader library's side: its copy of the pixel block out of the section
(the kernel's copy out of its own mapping, `process_vm_readv`, which cannot fault when someone
shrinks the object; `pread` where that is refused), alone and as the
whole copy proven by the completion mark that `qrm_reader_copy_frame` makes (the mark, the
header, the pixels, the header and the mark again), each against `memcpy` of the same bytes from
a mapping of the same object.

| size | library's copy | whole copy proven by the mark |
|---|---|---|
""" + "\n".join(reader_rows) + f"""

## Into and out of the section

On Linux no byte goes through a store or a load on a mapping of the section: another process can
shrink the object at any time, and that store or load would then raise SIGBUS in OBS or in the
reader. Two ways stay safe: `pwrite` and `pread` on the descriptor, and the kernel's copy into or
out of the process's own mapping (`process_vm_writev`, `process_vm_readv`), which returns short
instead of faulting. The plug-in and the reader library take the kernel's copy for copies of 3 MiB
and more (frames from 720p up), check afterwards that the object still holds every byte of it, and
take `pwrite` and `pread` for smaller copies, where a sandbox refuses the kernel's copies (OBS's log
then says so once) or a copy cannot be vouched for. The kernel pins every page it copies into or
out of, which costs more than the page-cache walk of `pwrite` and `pread` while a copy fits in the
processor's caches, and less beyond: the last two columns set the two straight against each other,
timed in turns in one loop on objects and buffers of their own, the most direct figure there is.

Each column is set against `memcpy` of the same bytes into (or out of) a mapping of an object in
tmpfs, the pairing as above. `publish_frame` is the publication as OBS makes it (header, pixels and
the completion mark's writes), "library" the reader library's copy of the pixel block; the shares
set them against `pwrite` and `pread` of the same pixel block, in the same run (the publication
also holds the header's and the mark's writes; at 640 × 360 both sides copy through the descriptor).

| size | `pwrite` | `process_vm_writev` | `publish_frame` | `publish_frame` / `pwrite` | `pread` | `process_vm_readv` | library | library / `pread` | kernel's copy in / `pwrite`, paired | kernel's copy out / `pread`, paired |
|---|---|---|---|---|---|---|---|---|---|---|
""" + "\n".join(route_rows) + """

What that makes of the filter's own cost, b − c above, against the same run of the render benchmark
with the kernel's copies refused (so with the copies through `pwrite`, and the reader's through
`pread`), in ms per frame:

| size | graphics thread: kernel's copies | graphics thread: `pwrite` | processor time: kernel's copies | processor time: `pwrite` |
|---|---|---|---|---|
""" + "\n".join(descriptor_rows) + f"""

## Goals

| goal | result |
|---|---|
| added time ≤ 1.2 × the floor's added time at every size: graphics thread | {verdict(goal_wall)} |
| the same by processor time | {verdict(goal_cpu)} |
| pack plus publish ≤ 1.1 × two plain copies of the frame | {verdict(goal_copies)} |
| the reader's copy ≤ 1.6 × `memcpy` from a mapping at 720p, 1080p and 4K | {verdict(goal_reader)} |
| publications equal frames rendered, with the reader running | {verdict(goal_publications)} |
| at 1080p, the kernel's copies take at most 0.75 × `pwrite` and `pread` (paired) | {verdict(goal_route_hd)} |
| where they are taken (720p and up), they take no more than `pwrite` and `pread` (paired) | {verdict(goal_route_all)} |
| b − c by processor time with the kernel's copies ≤ with `pwrite` and `pread`, at every size | {verdict(goal_frame_cost)} |

Judge a verdict near a limit by the range of b − c in its row: on a busy machine the graphics
thread's figures in particular can stray further than the difference they measure.
"""

with open(markdown_out, "w") as out:
    out.write(text)
