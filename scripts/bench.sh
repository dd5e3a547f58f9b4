#!/usr/bin/env bash
# Measures what the frame grabber costs OBS and writes docs/performance.md with docs/performance.png:
# the graphics thread's time per frame in headless libobs at four sizes (the source alone, with the
# filter, with the readback floor), once as it runs and once with the kernel's copies refused (so
# through pwrite and pread), and the filter's two processor copies against plain copies.
# Takes a few minutes. Uses the machine-wide "qrm_grabber" section while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=(640x360 1280x720 1920x1080 3840x2160)
# Rounds, and frames each case is measured for per round. The small sizes' frames are quick, and
# what the filter adds to them is small next to the noise: more rounds there. 4K frames take the
# better part of a second on a software rasteriser: fewer frames there keep the run to a few minutes.
declare -A rounds=([640x360]=16 [1280x720]=12 [1920x1080]=8 [3840x2160]=8)
declare -A frames=([640x360]=10 [1280x720]=10 [1920x1080]=10 [3840x2160]=6)
build=build/bench

# What building the plug-in and the benchmarks needs, and the plot; not the Windows toolchain.
scripts/install-deps.sh cmake make g++ pkg-config googletest libgtest-dev libbenchmark-dev libobs-dev \
	libsimde-dev libwayland-dev libegl-mesa0 libgl1-mesa-dri libstb-dev python3 gnuplot-nox

# Optimised like a release build of the plug-in; the tests' Debug presets would measure the compiler.
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DQRM_BUILD_TESTS=ON >/dev/null
cmake --build "${build}" -j2 --target publish-bench qrm-render-bench without-kernel-copies

work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

{
	cpu=$(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -n 1)
	memory=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
	libobs=$(dpkg-query -W -f '${Version}' libobs0 2>/dev/null || echo unknown)
	mesa=$(dpkg-query -W -f '${Version}' libgl1-mesa-dri 2>/dev/null || echo unknown)
	printf '%s, %s cores, %s; %s; libobs %s, Mesa %s (llvmpipe); load average %s at the start; %s\n' \
		"${cpu}" "$(nproc)" "${memory}" "$(uname -srm)" "${libobs}" "${mesa}" \
		"$(cut -d ' ' -f 1-3 /proc/loadavg)" "$(date -u '+%Y-%m-%d %H:%M UTC')"
} >"${work}/machine"
cat "${work}/machine"

echo "== the two processor copies (Google Benchmark)"
"${build}/tests/bench/publish-bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
	--benchmark_min_time=0.05 --benchmark_report_aggregates_only=true --benchmark_color=false | tee "${work}/ratios"

echo "== time per frame in headless libobs"
: >"${work}/render"
: >"${work}/render-descriptor"
render() {
	"$@" "${build}/tests/bench/qrm-render-bench" --size "${size}" --rounds "${rounds[${size}]}" \
		--frames "${frames[${size}]}" --plugin "${build}/obs-plugin/quorrimplus-framegrabber.so" \
		--reader "${build}/tests/bench/qrm-bench-reader"
}
for size in "${sizes[@]}"; do
	render | tee -a "${work}/render"
	# The same with the copies through the descriptor, as where a sandbox refuses the kernel's.
	render "${build}/tests/support/without-kernel-copies" | tee -a "${work}/render-descriptor"
done

settings=""
for size in "${sizes[@]}"; do
	settings+="${settings:+, }${rounds[${size}]} rounds of ${frames[${size}]} frames per case at ${size/x/ × }"
done
python3 scripts/bench-report.py "${work}/machine" "${work}/render" "${work}/render-descriptor" "${work}/ratios" \
	"${settings}" \
	docs/performance.md "${work}/plot.dat"

# Both axes logarithmic: the sizes span a factor of 36 in pixels, and the small sizes' times
# would not show beside 4K's on a linear scale.
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,450 font "sans,10"
set output "docs/performance.png"
set multiplot layout 1,2 title "Time added to each frame OBS renders, against resolution (llvmpipe, 30 fps)"
set logscale xy
set xrange [0.15:12]
set grid xtics ytics mytics
set key top left
set xlabel "resolution (pixels per frame)"
set ylabel "added ms per frame"
set xtics ("640×360" 0.2304, "1280×720" 0.9216, "1920×1080" 2.0736, "3840×2160" 8.2944)
set title "graphics thread"
plot "${work}/plot.dat" using 2:3 with linespoints lw 2 pt 7 title "QRM+ Frame grabber (b − a)", \
     "" using 2:4 with linespoints lw 2 pt 5 dt 2 title "readback floor (c − a)"
set title "processor time"
plot "${work}/plot.dat" using 2:5 with linespoints lw 2 pt 7 title "QRM+ Frame grabber (b − a)", \
     "" using 2:6 with linespoints lw 2 pt 5 dt 2 title "readback floor (c − a)"
unset multiplot
GNUPLOT

echo "Wrote docs/performance.md and docs/performance.png"
