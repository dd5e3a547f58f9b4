// The reference model and the runner that holds the plug-in to it.
//
// The model keeps, per instance, what the record must hold (claim, recorded size, staging
// surface, buffer and its bytes, region open, frame count), and for the section what the double
// must hold (absent or its size and bytes, handles, views, a reader's hold). Bytes the plug-in
// leaves undefined (a buffer grown by brealloc) are -1 and not compared.

#include "lifecycle-model.h"

#include <string.h>

#include "image-capture-filter.h"
#include "obs-double.h"
#include "shared-frame.h"
#include "shm-double.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using obs_double::log_line;

namespace {

// What one live record should hold. `primary` is settled at creation and does not change: a second
// instance stays inactive even after the active one has gone.
struct instance_model {
	image_capture_filter_data *record;
	bool primary;
	uint32_t width;
	uint32_t height;
	bool stagesurface;
	bool image_data;
	// Wider than a byte so that -1 can stand beside the values 0 to 255.
	std::vector<int16_t> pixels;
	bool connected;
	uint32_t frame_count;
	// The run of failed opens: how many, and the failure last logged ("create", "map").
	uint32_t open_failures;
	std::string open_failure;
};

// `handles` and `views` count what the publisher has open. The section lasts while either is above
// 0 or a reader holds it.
struct section_model {
	bool exists;
	std::vector<int16_t> bytes;
	// The pixels were written this step; otherwise only the header is compared, which every
	// write of the publisher changes as well.
	bool written;
	int handles;
	int views;
	bool reader;
};

// The claim must still be held at every call the active instance's destroy makes before its
// last one: a new instance must not start capturing while the old one still owns the region.
std::vector<bool> claim_at_calls;
// claim_at_calls has no lock, so recording is switched on only around the plain destroy step,
// which runs on one thread. The steps with two calls at once leave it off.
std::atomic<bool> watching_claim{false};

void observe_claim(const char *)
{
	if (watching_claim)
		claim_at_calls.push_back(filter_instance_active.load());
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut, which also applies to each line that logs_text puts into a
// report.
std::string format(const char *fmt, ...)
{
	char text[512];
	va_list va;
	va_start(va, fmt);
	vsnprintf(text, sizeof(text), fmt, va);
	va_end(va);
	return text;
}

std::string logs_text(const std::vector<log_line> &logs)
{
	std::string text = "[";
	for (const log_line &l : logs)
		text += format(" %d:\"%s\"", l.level, l.text.c_str());
	return text + " ]";
}

// Predicts what the plug-in does in a step and then compares. The prediction methods change the
// state and fill the expected logs, skips and draws; the check methods read the plug-in's records
// and the doubles. The predictions have to ask for failures in the order in which the plug-in
// makes its calls, or an injected failure would be charged to the wrong one.
class model {
      public:
	std::vector<instance_model> live;
	section_model section = {};
	unsigned maps = 0;
	long allocations_before = 0;
	std::vector<log_line> expected_logs;
	int expected_skips = 0;
	int expected_draws = 0;
	// Set by steps that run two calls at once, where either thread may log first.
	bool logs_in_any_order = false;
	// The step's injected failure, until the call it names is made: that call fails, once.
	model_failure armed = model_failure::none;
	std::string error;

	// Stands for making the call `f` names: true if that call is the one to fail. It disarms
	// itself, so a second call of the same name in the step succeeds.
	bool consume(model_failure f)
	{
		if (armed != f)
			return false;
		armed = model_failure::none;
		return true;
	}

	bool claimed() const
	{
		return std::any_of(live.begin(), live.end(), [](const instance_model &m) { return m.primary; });
	}

	void log(int level, std::string text) { expected_logs.push_back({level, std::move(text)}); }

	// ---- the section, as the double keeps it ----

	void drop_section_if_unheld()
	{
		if (section.handles == 0 && section.views == 0 && !section.reader) {
			section.exists = false;
			section.bytes.clear();
		}
	}

	// The double forgets a handle whose close failed just the same.
	void section_close_handle()
	{
		section.handles--;
		drop_section_if_unheld();
	}

	// ---- the publisher ----

	bool open_region(instance_model &m, uint32_t w, uint32_t h)
	{
		// Already open counts as success, so callers need not check first.
		if (m.connected)
			return true;
		const uint32_t size = (uint32_t)shared_frame_region_size(w, h);
		if (consume(model_failure::section_create)) {
			open_failed(m, "create", shm_double::create_error_code);
			return false;
		}
		// A section kept alive by a reader is opened as it is, with its old size and bytes; only a
		// new one starts out zeroed.
		if (!section.exists) {
			section.exists = true;
			section.bytes.assign(size, 0);
			section.written = true;
		}
		section.handles++;
		// Mapping also fails without an injected failure when the section is too small: a reader
		// may still hold one made for a 1x1 frame when a 32x18 frame arrives.
		if (consume(model_failure::section_map) || size > section.bytes.size()) {
			open_failed(m, "map", shm_double::map_error_code);
			// A close that fails on this path is used up without a log line, unlike in
			// close_region.
			consume(model_failure::section_close);
			section_close_handle();
			return false;
		}
		section.views++;
		m.connected = true;
		log(LOG_INFO, "Opened shared memory connection");
		if (m.open_failures)
			log(LOG_INFO, format("The shared memory opened after %u failed tries", m.open_failures));
		m.open_failures = 0;
		return true;
	}

	// The first failure of a run, and each change of failure, is logged with its reason.
	void open_failed(instance_model &m, const std::string &step, unsigned long code)
	{
		// The count is tested as well because open_failure keeps its text after a success. For the
		// failures create, create, map, the first and the third are logged, with two lines each.
		const bool same = m.open_failures > 0 && m.open_failure == step;
		m.open_failures++;
		if (same)
			return;
		m.open_failure = step;
		char words[256];
		shm_error_text(code, words, sizeof(words));
		if (step == "create")
			log(LOG_ERROR, "Failed to create shared memory");
		else
			log(LOG_ERROR, format("Failed to map shared memory: %lu", code));
		log(LOG_ERROR,
		    format("The shared memory %s could not be %s: %s (%lu); trying again every frame, logged "
			   "again only if the error changes",
			   shm_section_display_name, step == "create" ? "created" : "mapped", words, code));
	}

	// Marks the header before letting go, so that a reader still holding the section can see that
	// it has ended: width, height and line size become all ones and the frame count 0. The
	// instance's own frame_count goes on.
	void close_region(instance_model &m)
	{
		if (m.connected) {
			for (int i = 0; i < 12; i++)
				section.bytes[i] = 0xFF;
			for (int i = 12; i < 16; i++)
				section.bytes[i] = 0;
			section.views--;
			if (consume(model_failure::section_close))
				log(LOG_ERROR,
				    format("Failed to close the shared memory: %lu", shm_double::close_error_code));
			else
				log(LOG_INFO, "Closed the shared memory");
			// Comes after the writes above, since dropping the last hold clears the bytes they
			// index.
			section_close_handle();
		}
		m.connected = false;
	}

	void publish(instance_model &m, uint32_t w, uint32_t h)
	{
		// Where a failed open is tried again. After one, size and buffers are already in place, so
		// the next render skips the rebuild and comes straight here.
		if (!m.connected && !open_region(m, w, h))
			return;
		const uint32_t header[4] = {w, h, w * 4, m.frame_count};
		// Little-endian bytes: a width of 300 (0x12C) is stored as 0x2C, 0x01, 0, 0.
		for (int i = 0; i < 16; i++)
			section.bytes[i] = (int16_t)((header[i / 4] >> (8 * (i % 4))) & 0xFF);
		// Raised after the header is built, so an instance's first published frame carries the
		// number 0.
		m.frame_count++;
		// A section larger than the frame keeps its old bytes behind the copied pixels. Undefined
		// pixels travel along as -1 and stay out of the comparison.
		std::copy(m.pixels.begin(), m.pixels.end(), section.bytes.begin() + 16);
		section.written = true;
	}

	// ---- the render callback ----

	void render(instance_model &m, const model_step &s)
	{
		// An inactive instance passes the video through and uses up no injected failure.
		if (!m.primary) {
			expected_skips = 1;
			return;
		}
		// consume comes first because the target is asked for even when the scene has none.
		const bool target = !consume(model_failure::filter_get_target) && s.has_target;
		if (!target || !s.width || !s.height) {
			expected_skips = 1;
			return;
		}
		// An oversized frame leaves everything as it was: the recorded size, the buffers and an
		// open region.
		if (!shared_frame_fits(s.width, s.height)) {
			log(LOG_ERROR, format("Frame size %ux%u is too large to capture", s.width, s.height));
			expected_skips = 1;
			return;
		}

		const uint32_t w = s.width, h = s.height;
		// A missing surface or buffer forces a rebuild even at the same size, so a failed
		// allocation is tried again at the next render.
		if (w != m.width || h != m.height || !m.stagesurface || !m.image_data) {
			// The region goes first, before any allocation that can fail, so a failed rebuild
			// leaves it closed.
			close_region(m);
			m.width = w;
			m.height = h;
			// The pixel buffer survives this failure with its old contents, and the next attempt
			// therefore goes through brealloc.
			if (consume(model_failure::stagesurface_create)) {
				m.stagesurface = false;
				log(LOG_ERROR, format("Failed to allocate staging surface for %dx%d", (int)w, (int)h));
				expected_skips = 1;
				return;
			}
			m.stagesurface = true;

			const size_t bytes = (size_t)w * h * 4;
			// Which allocator is called depends on whether a buffer exists, so only the matching
			// injected failure can strike.
			const bool fails = consume(m.image_data ? model_failure::brealloc : model_failure::bmalloc);
			if (fails) {
				m.image_data = false;
				m.pixels.clear();
				log(LOG_ERROR, format("Failed to allocate image data for %dx%d", (int)w, (int)h));
				expected_skips = 1;
				return;
			}
			// A grown buffer keeps its start and has an undefined rest: from 1x1 to 2x1, bytes 0
			// to 3 stay and 4 to 7 become -1. A new buffer is expected to be zeroed.
			if (m.image_data)
				m.pixels.resize(bytes, -1);
			else
				m.pixels.assign(bytes, 0);
			m.image_data = true;

			if (!open_region(m, w, h)) {
				expected_skips = 1;
				return;
			}
		}

		const bool began = !consume(model_failure::texrender_begin);
		// The base effect is fetched only when the step hands over none, so its failure must not
		// be used up otherwise.
		const bool no_effect = s.effect == model_effect::none && consume(model_failure::base_effect);
		if (began) {
			// If mapping fails, the previous pixels are published again under a new frame number.
			// If the texture render did not begin, nothing is published, but the sprite is still
			// drawn.
			if (!consume(model_failure::stagesurface_map)) {
				for (uint32_t y = 0; y < h; y++)
					for (uint32_t x = 0; x < w; x++)
						for (uint32_t c = 0; c < 4; c++)
							m.pixels[((size_t)y * w + x) * 4 + c] =
							    obs_double::pattern_byte(x, y, c, maps);
				// Counts successful maps over the whole run, across instances. pattern_byte
				// depends on it, so a missed or extra count would make later frames differ.
				maps++;
			}
			publish(m, w, h);
		}

		if (!no_effect && s.effect != model_effect::without_image)
			expected_draws = 1;
	}

	// ---- the lifecycle callbacks ----

	void created(image_capture_filter_data *record, bool primary)
	{
		instance_model m = {};
		m.record = record;
		m.primary = primary;
		live.push_back(m);
	}

	// What a create must do, given whether the claim was free when it read it.
	bool create(bool claim_free)
	{
		// The order matters: the record is allocated before the claim is looked at, and only the
		// holder of the claim creates a texture renderer. An instance that finds the claim taken
		// still gets a record, along with a warning.
		if (consume(model_failure::bmalloc)) {
			log(LOG_ERROR, "Failed to allocate filter data");
			return false;
		}
		if (!claim_free) {
			log(LOG_WARNING, "QRM+ Frame grabber: Only one instance allowed");
			return true;
		}
		if (consume(model_failure::texrender_create)) {
			log(LOG_ERROR, "Failed to create texture renderer");
			return false;
		}
		return true;
	}

	void destroy(size_t index)
	{
		// A copy, because erasing from the vector ends the life of the original.
		instance_model m = live[index];
		live.erase(live.begin() + (ptrdiff_t)index);
		if (m.primary)
			close_region(m);
	}

	// ---- comparing with what the plug-in and the doubles hold ----

	bool fail(std::string text)
	{
		// Keeps the first message and returns false, so a check can return the call directly.
		if (error.empty())
			error = std::move(text);
		return false;
	}

	bool check_instance(const instance_model &m)
	{
		const image_capture_filter_data *r = m.record;
		if (r->is_primary != m.primary)
			return fail(format("is_primary %d, model %d", r->is_primary, m.primary));
		if ((r->texrender != nullptr) != m.primary)
			return fail("texrender does not match the claim");
		if (r->source != obs_double::filter_source())
			return fail("source changed");
		if (r->width != m.width || r->height != m.height)
			return fail(format("recorded size %ux%u, model %ux%u", r->width, r->height, m.width, m.height));
		if ((r->stagesurface != nullptr) != m.stagesurface)
			return fail(format("staging surface %s, model %s", r->stagesurface ? "present" : "absent",
					   m.stagesurface ? "present" : "absent"));
		if ((r->image_data != nullptr) != m.image_data)
			return fail(format("buffer %s, model %s", r->image_data ? "present" : "absent",
					   m.image_data ? "present" : "absent"));
		if (r->shm_connected != m.connected)
			return fail(format("shm_connected %d, model %d", r->shm_connected, m.connected));
		// The three connection fields have to agree: handle and view are both set while connected
		// and both null otherwise.
		if ((r->shm_handle != nullptr) != m.connected || (r->shm_view != nullptr) != m.connected)
			return fail("shm_handle and shm_view do not match shm_connected");
		if (r->frame_count != m.frame_count)
			return fail(format("frame_count %u, model %u", r->frame_count, m.frame_count));
		return true;
	}

	bool check_section()
	{
		if (shm_double::exists() != section.exists)
			return fail(format("section %s, model %s", shm_double::exists() ? "exists" : "absent",
					   section.exists ? "exists" : "absent"));
		if (shm_double::open_handles() != section.handles || shm_double::mapped_views() != section.views)
			return fail(format("section handles %d views %d, model %d and %d", shm_double::open_handles(),
					   shm_double::mapped_views(), section.handles, section.views));
		// The completion mark lives exactly as long as the publisher's hold on the section.
		if (shm_double::open_mark_handles() != section.handles)
			return fail(format("%d completion mark handles, %d section handles",
					   shm_double::open_mark_handles(), section.handles));
		if (!section.exists)
			return true;
		// Undefined bytes are skipped here. The mark is examined only while the publisher has a
		// handle, since it goes away with the last one.
		const std::vector<uint8_t> &bytes = shm_double::bytes();
		if (section.handles && !check_mark(bytes))
			return false;
		if (bytes.size() != section.bytes.size())
			return fail(format("section of %zu bytes, model %zu", bytes.size(), section.bytes.size()));
		// Without a publish or a new section in this step only the 16 header bytes are compared,
		// which spares going through a large frame again.
		const size_t compared = section.written ? bytes.size() : 16;
		section.written = false;
		for (size_t i = 0; i < compared; i++) {
			if (section.bytes[i] >= 0 && bytes[i] != section.bytes[i])
				return fail(format("section byte %zu is %u, model %d (%s)", i, bytes[i],
						   section.bytes[i], i < 16 ? "header" : "pixels"));
		}
		return true;
	}

	// After every call the last write into the section has ended, and the mark names its header.
	bool check_mark(const std::vector<uint8_t> &bytes)
	{
		// The offsets used here are begin at 16, a copy of the 16 header bytes at 24 and end at
		// 40, which makes 48 bytes the least that can be read. While begin is still 0 the header
		// copy is not required to match.
		const std::vector<uint8_t> &mark = shm_double::mark_bytes();
		if (mark.size() < 48)
			return fail(format("a completion mark of %zu bytes", mark.size()));
		if (memcmp(mark.data() + 16, mark.data() + 40, 8) != 0)
			return fail("the completion mark's begin and end differ between calls");
		if (memcmp(mark.data() + 24, bytes.data(), 16) != 0 &&
		    memcmp(mark.data() + 16, "\0\0\0\0\0\0\0\0", 8) != 0)
			return fail("the completion mark names another header than the section's");
		return true;
	}

	bool check_logs()
	{
		std::vector<log_line> seen = obs_double::logs();
		std::vector<log_line> want = expected_logs;
		// Sorting both lists ignores the order but still catches a missing, extra or repeated
		// line.
		if (logs_in_any_order) {
			auto order = [](const log_line &a, const log_line &b) {
				return a.level != b.level ? a.level < b.level : a.text < b.text;
			};
			std::sort(seen.begin(), seen.end(), order);
			std::sort(want.begin(), want.end(), order);
		}
		if (seen != want)
			return fail("log " + logs_text(seen) + ", model " + logs_text(want));
		return true;
	}

	bool check_calls()
	{
		for (const obs_double::call &c : obs_double::calls()) {
			// Textures and surfaces may only be destroyed between entering and leaving the
			// graphics context.
			if ((c.name == "gs_texrender_destroy" || c.name == "gs_stagesurface_destroy") && !c.in_graphics)
				return fail(c.name + " outside the graphics context");
		}
		if ((int)obs_double::count("obs_source_skip_video_filter") != expected_skips)
			return fail(format("%zu skips, model %d", obs_double::count("obs_source_skip_video_filter"),
					   expected_skips));
		if ((int)obs_double::count("gs_draw_sprite") != expected_draws)
			return fail(format("%zu draws, model %d", obs_double::count("gs_draw_sprite"), expected_draws));
		return true;
	}

	bool check_resources()
	{
		long gpu = 0, blocks = 0;
		for (const instance_model &m : live) {
			// The active instance owns a texture renderer, and a staging surface adds one more
			// object. Each record is one block and its pixel buffer another: a fully set up active
			// instance beside an inactive one makes 2 GPU objects and 3 blocks.
			gpu += m.primary + m.stagesurface;
			blocks += 1 + m.image_data;
		}
		if (obs_double::live_gpu_objects() != gpu)
			return fail(format("%ld GPU objects, model %ld", obs_double::live_gpu_objects(), gpu));
		if (obs_double::live_allocations() - allocations_before != blocks)
			return fail(format("%ld allocations, model %ld",
					   obs_double::live_allocations() - allocations_before, blocks));
		if (!obs_double::misuse().empty())
			return fail("misused object: " + obs_double::misuse().front());
		return true;
	}

	// Runs after every step, including those that found no instance to act on, which must then
	// have changed nothing.
	bool check_all()
	{
		if (filter_instance_active.load() != claimed())
			return fail(
			    format("filter_instance_active %d, model %d", filter_instance_active.load(), claimed()));
		if (std::count_if(live.begin(), live.end(), [](const instance_model &m) { return m.primary; }) > 1)
			return fail("more than one active instance");
		for (const instance_model &m : live)
			if (!check_instance(m))
				return false;
		return check_section() && check_logs() && check_calls() && check_resources();
	}
};

// ---- making the doubles fail ----

const char *obs_call_of(model_failure f)
{
	switch (f) {
	case model_failure::bmalloc:
		return "bmalloc";
	case model_failure::brealloc:
		return "brealloc";
	case model_failure::texrender_create:
		return "gs_texrender_create";
	case model_failure::filter_get_target:
		return "obs_filter_get_target";
	case model_failure::stagesurface_create:
		return "gs_stagesurface_create";
	case model_failure::texrender_begin:
		return "gs_texrender_begin_with_color_space";
	case model_failure::stagesurface_map:
		return "gs_stagesurface_map";
	case model_failure::base_effect:
		return "obs_get_base_effect";
	default:
		return nullptr;
	}
}

const char *section_op_of(model_failure f)
{
	switch (f) {
	case model_failure::section_create:
		return "create_or_open";
	case model_failure::section_map:
		return "map";
	case model_failure::section_close:
		return "close";
	default:
		return nullptr;
	}
}

// The first call of that name during the step fails; later ones and later steps do not.
void arm(model_failure f)
{
	if (const char *name = obs_call_of(f))
		obs_double::fail(name, 0, 1);
	if (const char *op = section_op_of(f))
		shm_double::fail(op, 0, 1);
}

// Takes back a failure whose call was not reached, which would otherwise strike in a later step.
void disarm(model_failure f)
{
	if (const char *name = obs_call_of(f))
		obs_double::fail(name, 0, 0);
	if (const char *op = section_op_of(f))
		shm_double::fail(op, 0, 0);
}

image_capture_filter_data *plugin_create()
{
	return static_cast<image_capture_filter_data *>(
	    image_capture_filter_create(nullptr, obs_double::filter_source()));
}

// The second thread of the steps that run two calls at once. One for the whole process: a new
// thread for every such step would cost more than all the other steps together.
class helper_thread {
      public:
	helper_thread() : worker([this] { serve(); }) {}
	~helper_thread()
	{
		{
			// `quit` is set under the mutex so that the helper cannot miss it between testing its
			// condition and going to sleep.
			std::lock_guard<std::mutex> lock(mutex);
			quit = true;
		}
		wake.notify_one();
		worker.join();
	}

	// Runs `first` here and `second` on the helper, released together, and returns when both
	// have returned.
	void at_once(const std::function<void()> &first, const std::function<void()> &second)
	{
		// Must be reset before the task is handed over. With the old count of 2 still there,
		// neither side would wait for the other.
		ready = 0;
		{
			std::lock_guard<std::mutex> lock(mutex);
			task = second;
			done = false;
		}
		wake.notify_one();
		start();
		first();
		std::unique_lock<std::mutex> lock(mutex);
		finished.wait(lock, [this] { return done; });
	}

      private:
	void start()
	{
		// Both threads spin until the count is 2, so that the two calls start as close together as
		// possible; a sleeping wait would spread them out.
		ready++;
		while (ready.load() < 2)
			std::this_thread::yield();
	}

	void serve()
	{
		std::unique_lock<std::mutex> lock(mutex);
		for (;;) {
			// The condition covers spurious wake-ups as well as a task handed over before the wait
			// began.
			wake.wait(lock, [this] { return quit || task; });
			if (quit)
				return;
			std::function<void()> run = std::move(task);
			// A moved-from std::function may still hold something, and the loop would then run it
			// again.
			task = nullptr;
			lock.unlock();
			start();
			run();
			lock.lock();
			done = true;
			finished.notify_one();
		}
	}

	std::mutex mutex;
	std::condition_variable wake, finished;
	std::function<void()> task;
	bool done = false;
	bool quit = false;
	std::atomic<int> ready{0};
	// Declared last so that the mutex, conditions and flags exist before the thread starts using
	// them.
	std::thread worker;
};

void at_once(const std::function<void()> &first, const std::function<void()> &second)
{
	static helper_thread helper;
	helper.at_once(first, second);
}

void set_scene(const model_step &s)
{
	obs_double::scene_setup &scene = obs_double::scene();
	// Remembers the double's own target at the first call, before any step has replaced it with
	// null, so that later steps can put it back.
	static obs_source_t *const target = scene.target;
	scene.target = s.has_target ? target : nullptr;
	scene.width = s.width;
	scene.height = s.height;
	scene.effect_has_image = s.effect != model_effect::without_image;
}

gs_effect_t *effect_of(const model_step &s)
{
	return s.effect == model_effect::none ? nullptr : obs_double::handed_effect();
}

// Clears the records, lets the plug-in and the model take the same step, and compares. Actions
// that need an instance do nothing when there are too few.
bool run_step(model &m, const model_step &s)
{
	obs_double::clear_records();
	m.expected_logs.clear();
	m.expected_skips = 0;
	m.expected_draws = 0;
	m.logs_in_any_order = false;
	m.armed = s.failure;
	set_scene(s);
	const size_t n = m.live.size();

	switch (s.action) {
	case model_action::create: {
		// Read before the plug-in runs, as the model decides from it what the create should have
		// done.
		const bool claim_free = !m.claimed();
		arm(s.failure);
		image_capture_filter_data *record = plugin_create();
		disarm(s.failure);
		const bool made = m.create(claim_free);
		if ((record != nullptr) != made)
			return m.fail(format("create returned %s, model %s", record ? "a record" : "null",
					     made ? "a record" : "null"));
		if (record)
			m.created(record, claim_free);
		break;
	}
	case model_action::destroy: {
		if (n == 0)
			break;
		const size_t index = s.pick % n;
		const bool primary = m.live[index].primary;
		// Taken out before m.destroy removes the entry that holds it.
		image_capture_filter_data *record = m.live[index].record;
		m.destroy(index);
		arm(s.failure);
		claim_at_calls.clear();
		watching_claim = primary;
		image_capture_filter_destroy(record);
		watching_claim = false;
		disarm(s.failure);
		// The last call is exempt: true, true, false passes, while true, false, false fails. The
		// size test also keeps end() - 1 valid when nothing was recorded.
		if (primary && claim_at_calls.size() > 1 &&
		    std::find(claim_at_calls.begin(), claim_at_calls.end() - 1, false) != claim_at_calls.end() - 1)
			return m.fail("destroy gave the claim up before it had released everything");
		break;
	}
	case model_action::destroy_null:
		image_capture_filter_destroy(nullptr);
		break;
	case model_action::render: {
		if (n == 0)
			break;
		instance_model &inst = m.live[s.pick % n];
		arm(s.failure);
		// The render callback runs inside the graphics context, so the step enters it around the
		// call.
		obs_enter_graphics();
		image_capture_filter_video_render(inst.record, effect_of(s));
		obs_leave_graphics();
		disarm(s.failure);
		m.render(inst, s);
		break;
	}
	case model_action::create_pair: {
		const bool claim_free = !m.claimed();
		image_capture_filter_data *a = nullptr, *b = nullptr;
		at_once([&] { a = plugin_create(); }, [&] { b = plugin_create(); });
		m.logs_in_any_order = true;
		if (!a || !b)
			return m.fail("a create of the pair returned null");
		// With the claim free, exactly one of the two must win it, and either may. With the claim
		// taken, both are entered as inactive and check_all rejects a record that says otherwise.
		if (claim_free && a->is_primary == b->is_primary)
			return m.fail(
			    format("two creates at once: is_primary %d and %d", a->is_primary, b->is_primary));
		// Called for the log lines it predicts; the loser adds the warning about a single
		// instance.
		m.create(claim_free && a->is_primary);
		m.create(claim_free && b->is_primary);
		m.created(a, claim_free && a->is_primary);
		m.created(b, claim_free && b->is_primary);
		break;
	}
	case model_action::create_and_destroy: {
		if (n == 0)
			break;
		const size_t index = s.pick % n;
		const bool destroys_active = m.live[index].primary;
		const bool claim_free = !m.claimed();
		image_capture_filter_data *gone = m.live[index].record;
		m.destroy(index);
		image_capture_filter_data *made = nullptr;
		at_once([&] { made = plugin_create(); }, [&] { image_capture_filter_destroy(gone); });
		m.logs_in_any_order = true;
		if (!made)
			return m.fail("the create returned null");
		// Racing the active instance's destroy, the create may find the claim taken or free.
		const bool primary = destroys_active ? made->is_primary : claim_free;
		m.create(primary);
		m.created(made, primary);
		break;
	}
	case model_action::destroy_pair: {
		if (n < 2)
			break;
		const size_t first = s.pick % n;
		// Picks a different index from `first`: with n = 3 and first = 1, a remainder of 0 stays 0
		// and 1 becomes 2.
		size_t second = s.other_pick % (n - 1);
		second += second >= first;
		image_capture_filter_data *a = m.live[first].record, *b = m.live[second].record;
		// The larger index goes first, since erasing the smaller one would shift it.
		m.destroy(std::max(first, second));
		m.destroy(std::min(first, second));
		at_once([&] { image_capture_filter_destroy(a); }, [&] { image_capture_filter_destroy(b); });
		m.logs_in_any_order = true;
		break;
	}
	case model_action::reader_hold:
		shm_double::hold_as_reader(s.hold);
		m.section.reader = s.hold;
		// Letting go may have been the last hold, and then the section disappears at once.
		m.drop_section_if_unheld();
		break;
	}
	return m.check_all();
}

} // namespace

// Runs the steps from a fresh state and stops at the first one that differs. A problem found only
// after the cleanup is reported with steps.size() as its step, one past the last.
model_outcome model_run(const std::vector<model_step> &steps)
{
	obs_double::reset();
	shm_double::install();
	obs_double::set_call_observer(observe_claim);

	model m;
	m.allocations_before = obs_double::live_allocations();
	model_outcome outcome = {false, 0, ""};
	for (size_t i = 0; i < steps.size(); i++) {
		if (!run_step(m, steps[i])) {
			outcome = {true, i, m.error};
			break;
		}
	}

	// Whatever is left goes, so that the next run starts clean; a leak shows here.
	obs_double::clear_records();
	// Runs after a failure too, so that the next list does not inherit live instances.
	for (const instance_model &inst : m.live)
		image_capture_filter_destroy(inst.record);
	shm_double::hold_as_reader(false);
	// Leaks are looked for only after a run without failure, so that the message of the failing
	// step is kept.
	if (!outcome.failed) {
		if (filter_instance_active.load())
			outcome = {true, steps.size(), "the claim is still held after every instance was destroyed"};
		else if (obs_double::live_gpu_objects() != 0)
			outcome = {true, steps.size(), format("%ld GPU objects left", obs_double::live_gpu_objects())};
		else if (obs_double::live_allocations() != m.allocations_before)
			outcome = {
			    true, steps.size(),
			    format("%ld allocations left", obs_double::live_allocations() - m.allocations_before)};
		else if (shm_double::exists())
			outcome = {true, steps.size(), "the section outlived every instance and reader"};
		else if (!obs_double::misuse().empty())
			outcome = {true, steps.size(), "misused object: " + obs_double::misuse().front()};
	}
	// A failed run may have left the claim behind; the next one must start without it.
	filter_instance_active = false;

	obs_double::set_call_observer(nullptr);
	shm_double::uninstall();
	return outcome;
}
