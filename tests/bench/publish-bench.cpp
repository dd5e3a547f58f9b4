// What the filter's two processor copies of a frame cost next to plain copies of the same bytes:
// the pack (mapped rows into the packed buffer, with rows exactly a frame row apart and with
// padding behind each row), the publication, and both back to back as video_render makes them.
//
// Each benchmark times its subject and its plain memcpy baseline in turns within the same loop,
// on buffers of their own, by the thread's processor time, and reports the ratio of the two sums
// as the counter "ratio". Paired so
// closely, load from other programs falls on both alike; absolute times would say little.
// The reader's side is here too: the library's copy of a frame out of the section, alone and as a
// whole copy proven by the completion mark, against memcpy of the same bytes from a mapping of the
// same object, which is how the library copied before it stopped loading from its mapping.
// And the ways a frame can go into and out of the section on Linux without a store or a load
// through a mapping that a shrink would turn into SIGBUS (pwrite and pread on the descriptor, the
// kernel's copies into and out of our own mapping), with the publication and the library's copy as
// they run, all against memcpy into or out of a mapping.
// scripts/bench.sh runs it with repetitions in random order and reads the "ratio" lines printed
// at the end (the median over the repetitions when repeated).

#include "frame-header.h"
#include "completion-mark.h"
#include "kernel-copy.h"
#include "image-capture-filter.h"
#include "platform/shm-platform.h"
#include "obs-double.h"
#include "shared-frame.h"
#include "section-view.h"
#include "whole-frame.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int64_t frame_sizes[][2] = {{640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
// Padding behind each mapped row in the padded case: one cache line.
constexpr int64_t row_padding = 64;

// The thread's own processor time: a turn during which the thread was preempted would otherwise
// carry the other program's time slice, which is far longer than a copy.
int64_t thread_cpu_ns()
{
	timespec now;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
	return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

size_t frame_bytes(const benchmark::State &state)
{
	return (size_t)state.range(0) * (size_t)state.range(1) * 4u;
}

// Runs subject and baseline once per iteration, in alternating order, and reports the ratio of
// their summed times.
void run_paired(benchmark::State &state, const std::function<void()> &subject, const std::function<void()> &baseline)
{
	int64_t subject_time = 0, baseline_time = 0;
	bool subject_first = true;
	// Each once before the timing: the first touch of fresh pages (their allocation, the faults
	// that map them) is no part of what a stream of frames costs, and would swamp the few turns
	// a large frame gets.
	subject();
	baseline();
	for (auto _ : state) {
		for (int turn = 0; turn < 2; turn++) {
			const bool is_subject = (turn == 0) == subject_first;
			const int64_t start = thread_cpu_ns();
			(is_subject ? subject : baseline)();
			benchmark::ClobberMemory();
			(is_subject ? subject_time : baseline_time) += thread_cpu_ns() - start;
		}
		subject_first = !subject_first;
	}
	if (baseline_time > 0)
		state.counters["ratio"] = (double)subject_time / (double)baseline_time;
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame_bytes(state));
}

struct publisher {
	image_capture_filter_data filter;
	std::vector<uint8_t> pixels;
};

// The platform's own layer, as in OBS: on Linux every publication goes through the descriptor
// into /dev/shm, with the completion mark around it.
bool start_publisher(publisher *pub, uint32_t w, uint32_t h)
{
	obs_double::reset();
	shm_unlink("/qrm_grabber");
	shm_unlink("/qrm_grabber.done");
	pub->filter = {};
	pub->pixels.assign((size_t)w * h * 4u, 0x42);
	pub->filter.image_data = pub->pixels.data();
	return open_shared_memory(&pub->filter, w, h);
}

void stop_publisher(publisher *pub)
{
	close_shared_memory(&pub->filter);
}

// The pack against one plain copy of the frame's bytes.
void pack(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	const uint32_t linesize = w * 4u + (uint32_t)state.range(2);
	std::vector<uint8_t> mapped((size_t)linesize * h, 0x42), packed(frame_bytes(state));
	std::vector<uint8_t> from(frame_bytes(state), 0x42), to(frame_bytes(state));
	run_paired(
	    state, [&] { pack_frame_rows(packed.data(), mapped.data(), linesize, w, h); },
	    [&] { memcpy(to.data(), from.data(), from.size()); });
}

// A publication, the completion mark's writes included, against one plain copy of the frame into
// a region laid out like the real one.
void publish(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	publisher pub;
	if (!start_publisher(&pub, w, h)) {
		state.SkipWithError("open failed");
		return;
	}
	std::vector<uint8_t> from(frame_bytes(state), 0x42), to(16 + from.size());
	run_paired(
	    state, [&] { publish_frame(&pub.filter, w, h); },
	    [&] { memcpy(to.data() + 16, from.data(), from.size()); });
	stop_publisher(&pub);
}

// What the completion mark adds to a publication: its check that no one else wrote, its begin and
// its end, around a write of the header alone, against one plain copy of the frame. The ratio is
// the mark's share of what a frame's copy costs.
void mark_overhead(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	publisher pub;
	if (!start_publisher(&pub, w, h) || !publish_frame(&pub.filter, w, h) || !pub.filter.mark) {
		state.SkipWithError("open failed");
		return;
	}
	std::vector<uint8_t> from(frame_bytes(state), 0x42), to(16 + from.size());
	run_paired(
	    state,
	    [&] {
		    const shared_frame_header header = {w, h, w * 4u, pub.filter.frame_count++};
		    completion_mark_begin(&pub.filter, header);
		    shm_platform->write(pub.filter.shm_handle, pub.filter.shm_view, 0, &header, sizeof(header));
		    completion_mark_end(&pub.filter);
	    },
	    [&] { memcpy(to.data() + 16, from.data(), from.size()); });
	if (pub.filter.mark_contested)
		state.SkipWithError("the mark's own check took the benchmark for another writer");
	stop_publisher(&pub);
}

// The filter's two copies of one frame as video_render makes them, pack then publish, against two
// plain copies, the second reading what the first wrote.
void pack_and_publish(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	const uint32_t linesize = w * 4u;
	std::vector<uint8_t> mapped((size_t)linesize * h, 0x42);
	publisher pub;
	if (!start_publisher(&pub, w, h)) {
		state.SkipWithError("open failed");
		return;
	}
	std::vector<uint8_t> from(frame_bytes(state), 0x42), middle(from.size()), to(16 + from.size());
	run_paired(
	    state,
	    [&] {
		    pack_frame_rows(pub.filter.image_data, mapped.data(), linesize, w, h);
		    publish_frame(&pub.filter, w, h);
	    },
	    [&] {
		    memcpy(middle.data(), from.data(), from.size());
		    memcpy(to.data() + 16, middle.data(), middle.size());
	    });
	stop_publisher(&pub);
}

// An object in tmpfs like /dev/shm/qrm_grabber and a mapping of it.
struct reader_object {
	int fd = -1;
	uint8_t *mapped = nullptr;
	size_t size = 0;
};

// Holding `bytes`, mapped with `protection`.
bool make_object(reader_object *object, const char *name, const std::vector<uint8_t> &bytes, int protection)
{
	object->fd = memfd_create(name, MFD_CLOEXEC);
	object->size = bytes.size();
	if (object->fd < 0 || pwrite(object->fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
		return false;
	void *view = mmap(nullptr, bytes.size(), protection, MAP_SHARED, object->fd, 0);
	object->mapped = view == MAP_FAILED ? nullptr : static_cast<uint8_t *>(view);
	return object->mapped != nullptr;
}

bool make_reader_object(reader_object *object, const char *name, const std::vector<uint8_t> &bytes)
{
	return make_object(object, name, bytes, PROT_READ);
}

void drop_reader_object(reader_object *object)
{
	if (object->mapped)
		munmap(object->mapped, object->size);
	if (object->fd >= 0)
		close(object->fd);
}

std::vector<uint8_t> section_bytes(uint32_t w, uint32_t h)
{
	std::vector<uint8_t> bytes(16 + (size_t)w * h * 4u, 0x42);
	const uint32_t header[4] = {w, h, w * 4, 9};
	memcpy(bytes.data(), header, sizeof(header));
	return bytes;
}

// The library's hold on the section as section_view_open makes it: the object's mapping serves
// the kernel's copies where the kernel makes them here.
section_view library_view(const reader_object &object)
{
	section_view view = {nullptr, object.size, object.fd};
	if (qrm_kernel_copy_refusal(false) == 0)
		view.mapped = object.mapped;
	return view;
}

// The library's copy of the pixel block against memcpy of it from the mapping.
void reader_copy(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	reader_object object;
	if (!make_reader_object(&object, "qrm-bench-section", section_bytes(w, h))) {
		state.SkipWithError("no object");
		drop_reader_object(&object);
		return;
	}
	const section_view view = library_view(object);
	std::vector<uint8_t> to(frame_bytes(state)), baseline_to(frame_bytes(state));
	run_paired(
	    state, [&] { section_read(&view, 16, to.data(), to.size()); },
	    [&] { memcpy(baseline_to.data(), object.mapped + 16, baseline_to.size()); });
	drop_reader_object(&object);
}

// A whole copy as qrm_reader_copy_frame makes it with the publisher's mark beside the section:
// the mark, the header, the pixels, the header and the mark again.
void reader_proven_copy(benchmark::State &state)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	reader_object object, companion;
	std::vector<uint8_t> mark(64, 0);
	const uint32_t words[] = {0x444D5251u, 1, 0, (uint32_t)getpid(), 1, 1, w, h, w * 4, 9, 1, 1};
	memcpy(mark.data(), words, sizeof(words));
	if (!make_reader_object(&object, "qrm-bench-section", section_bytes(w, h)) ||
	    !make_reader_object(&companion, "qrm-bench-mark", mark)) {
		state.SkipWithError("no object");
		drop_reader_object(&object);
		drop_reader_object(&companion);
		return;
	}
	const section_view view = library_view(object);
	auto reader = std::make_unique<whole_frame_reader>();
	whole_frame_init(reader.get());
	reader->companion = {nullptr, companion.size, companion.fd};
	reader->companion_open = true;
	std::vector<uint8_t> to(frame_bytes(state)), baseline_to(frame_bytes(state));
	char why[256];
	run_paired(
	    state,
	    [&] {
		    frame_header header;
		    if (copy_whole_frame(reader.get(), &view, &header, to.data(), to.size(), whole_frame_clock::now(),
					 why, sizeof(why)) != STATE_FRAME)
			    state.SkipWithError("not proven");
	    },
	    [&] { memcpy(baseline_to.data(), object.mapped + 16, baseline_to.size()); });
	if (reader->counts.proven == 0 || reader->counts.verified != 0)
		state.SkipWithError("the mark proved no copy");
	drop_reader_object(&object);
	// The reader's hold on the companion is this descriptor.
	drop_reader_object(&companion);
}

// An object in tmpfs of the section's size, mapped for writing, for a copy into it to go to.
bool make_writable_object(reader_object *object, size_t size)
{
	return make_object(object, "qrm-bench-into", std::vector<uint8_t>(size), PROT_READ | PROT_WRITE);
}

enum into_route { INTO_PWRITE, INTO_KERNEL_COPY, INTO_PUBLICATION };

// A frame's pixels into a section-sized object by `route`, against memcpy of them into a mapping
// of an object of its own. The publication is publish_frame as OBS runs it, with its header and
// the completion mark's writes.
void into_section(benchmark::State &state, into_route route)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	const size_t bytes = frame_bytes(state);
	reader_object target, baseline;
	publisher pub;
	const bool ready = make_writable_object(&target, 16 + bytes) && make_writable_object(&baseline, 16 + bytes) &&
			   (route != INTO_PUBLICATION || start_publisher(&pub, w, h));
	if (!ready || (route == INTO_KERNEL_COPY && qrm_kernel_copy_refusal(true) != 0)) {
		state.SkipWithError(ready ? "the kernel refuses its copies here" : "no object");
	} else {
		std::vector<uint8_t> from(bytes, 0x42), baseline_from(bytes, 0x42);
		const std::function<void()> subject[] = {
		    [&] { benchmark::DoNotOptimize(pwrite(target.fd, from.data(), bytes, 16)); },
		    [&] { benchmark::DoNotOptimize(qrm_kernel_copy(target.mapped + 16, from.data(), bytes, true)); },
		    [&] { publish_frame(&pub.filter, w, h); },
		};
		run_paired(state, subject[route], [&] { memcpy(baseline.mapped + 16, baseline_from.data(), bytes); });
	}
	if (route == INTO_PUBLICATION)
		stop_publisher(&pub);
	drop_reader_object(&target);
	drop_reader_object(&baseline);
}

enum out_of_route { OUT_OF_PREAD, OUT_OF_KERNEL_COPY, OUT_OF_LIBRARY };

// A frame's pixels out of the section by `route`, against memcpy of them out of a mapping of the
// same object. The library's copy is section_read as the reader library makes it.
void out_of_section(benchmark::State &state, out_of_route route)
{
	const auto w = (uint32_t)state.range(0), h = (uint32_t)state.range(1);
	reader_object object;
	const bool ready = make_reader_object(&object, "qrm-bench-section", section_bytes(w, h));
	if (!ready || (route == OUT_OF_KERNEL_COPY && qrm_kernel_copy_refusal(false) != 0)) {
		state.SkipWithError(ready ? "the kernel refuses its copies here" : "no object");
	} else {
		const section_view view = library_view(object);
		std::vector<uint8_t> to(frame_bytes(state)), baseline_to(frame_bytes(state));
		const std::function<void()> subject[] = {
		    [&] { benchmark::DoNotOptimize(pread(object.fd, to.data(), to.size(), 16)); },
		    [&] { benchmark::DoNotOptimize(qrm_kernel_copy(to.data(), object.mapped + 16, to.size(), false)); },
		    [&] { section_read(&view, 16, to.data(), to.size()); },
		};
		run_paired(state, subject[route],
			   [&] { memcpy(baseline_to.data(), object.mapped + 16, baseline_to.size()); });
	}
	drop_reader_object(&object);
}

// The kernel's copy straight against the descriptor, each on objects and buffers of its own, as
// the platform layer makes them: into the section, the copy into the mapping and the size check
// after it, against pwrite; out of it, the library's section_read with the mapping and without.
// The ratio is the kernel's share of the descriptor's time, the most direct figure for choosing
// between them.
void kernel_over_descriptor(benchmark::State &state, bool into)
{
	const size_t bytes = frame_bytes(state);
	const std::vector<uint8_t> image(16 + bytes, 0x42);
	reader_object kernel, descriptor;
	if (!make_object(&kernel, "qrm-bench-kernel", image, PROT_READ | PROT_WRITE) ||
	    !make_object(&descriptor, "qrm-bench-descriptor", image, PROT_READ | PROT_WRITE) ||
	    qrm_kernel_copy_refusal(into) != 0) {
		state.SkipWithError("no object, or the kernel refuses its copies here");
	} else if (into) {
		std::vector<uint8_t> from(bytes, 0x42), descriptor_from(bytes, 0x42);
		run_paired(
		    state,
		    [&] {
			    struct stat st;
			    benchmark::DoNotOptimize(qrm_kernel_copy(kernel.mapped + 16, from.data(), bytes, true));
			    benchmark::DoNotOptimize(fstat(kernel.fd, &st));
		    },
		    [&] { benchmark::DoNotOptimize(pwrite(descriptor.fd, descriptor_from.data(), bytes, 16)); });
	} else {
		section_view by_kernel = {nullptr, kernel.size, kernel.fd},
			     by_descriptor = {nullptr, descriptor.size, descriptor.fd};
		by_kernel.mapped = kernel.mapped;
		std::vector<uint8_t> to(bytes), descriptor_to(bytes);
		run_paired(
		    state, [&] { section_read(&by_kernel, 16, to.data(), bytes); },
		    [&] { section_read(&by_descriptor, 16, descriptor_to.data(), bytes); });
	}
	drop_reader_object(&kernel);
	drop_reader_object(&descriptor);
}

void frame_size_args(benchmark::internal::Benchmark *bench)
{
	for (const auto &size : frame_sizes)
		bench->Args({size[0], size[1]});
}

void padded_frame_size_args(benchmark::internal::Benchmark *bench)
{
	for (const auto &size : frame_sizes) {
		bench->Args({size[0], size[1], 0});
		bench->Args({size[0], size[1], row_padding});
	}
}

// Collects each benchmark's ratio, the median one when repeated, to print them together at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
      public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			auto ratio = run.counters.find("ratio");
			if (run.error_occurred || ratio == run.counters.end())
				continue;
			const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (median || (run.run_type == Run::RT_Iteration && run.repetitions <= 1))
				ratios[run.run_name.str()] = ratio->second.value;
		}
	}

	// On the reporter's own stream, after its last row, each on a line of its own.
	void print_ratios()
	{
		std::ostream &out = GetOutputStream();
		out << "\n";
		for (const auto &[name, value] : ratios) {
			char text[32];
			snprintf(text, sizeof(text), "%.3f", value);
			const char *baseline = "plain_copy";
			if (name.rfind("pack_and_publish/", 0) == 0)
				baseline = "two_plain_copies";
			else if (name.rfind("into_section/", 0) == 0)
				baseline = "memcpy_into_a_mapping";
			else if (name.rfind("out_of_section/", 0) == 0 || name.rfind("reader_", 0) == 0)
				baseline = "memcpy_out_of_a_mapping";
			else if (name.rfind("kernel_over_descriptor/into", 0) == 0)
				baseline = "pwrite";
			else if (name.rfind("kernel_over_descriptor/out_of", 0) == 0)
				baseline = "pread";
			out << "ratio " << name << " " << baseline << " " << text << "\n";
		}
		out.flush();
	}

	std::map<std::string, double> ratios;
};

} // namespace

BENCHMARK(pack)->Apply(padded_frame_size_args);
BENCHMARK(publish)->Apply(frame_size_args);
BENCHMARK(pack_and_publish)->Apply(frame_size_args);
BENCHMARK(mark_overhead)->Apply(frame_size_args);
BENCHMARK(reader_copy)->Apply(frame_size_args);
BENCHMARK(reader_proven_copy)->Apply(frame_size_args);

int main(int argc, char **argv)
{
	const std::pair<const char *, into_route> into[] = {
	    {"pwrite", INTO_PWRITE}, {"process_vm_writev", INTO_KERNEL_COPY}, {"publish_frame", INTO_PUBLICATION}};
	for (const auto &[name, route] : into)
		benchmark::RegisterBenchmark((std::string("into_section/") + name).c_str(), into_section, route)
		    ->Apply(frame_size_args);
	const std::pair<const char *, out_of_route> out_of[] = {
	    {"pread", OUT_OF_PREAD}, {"process_vm_readv", OUT_OF_KERNEL_COPY}, {"library", OUT_OF_LIBRARY}};
	for (const auto &[name, route] : out_of)
		benchmark::RegisterBenchmark((std::string("out_of_section/") + name).c_str(), out_of_section, route)
		    ->Apply(frame_size_args);
	benchmark::RegisterBenchmark("kernel_over_descriptor/into", kernel_over_descriptor, true)
	    ->Apply(frame_size_args);
	benchmark::RegisterBenchmark("kernel_over_descriptor/out_of", kernel_over_descriptor, false)
	    ->Apply(frame_size_args);
	benchmark::Initialize(&argc, argv);
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratios();
	benchmark::Shutdown();
	return 0;
}
