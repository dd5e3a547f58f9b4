// qrmsrc in a GstHarness against sections written by hand: what it pushes for a frame, how it
// waits for a publisher, follows size changes, ends on its timeout, and which sections it
// refuses with an error message; against a publisher stopped in the middle of a frame; and in a
// pipeline, the latency it answers. Needs GST_PLUGIN_PATH to hold the built plug-in and a private
// /dev/shm (see tests/gst/CMakeLists.txt).

#include "hand-made-section.h"
#include "mid-frame-publisher-run.h"

#include <qrm_reader.h>

#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>

#include <string.h>
#include <sys/mman.h>

#include <string>

struct harnessed {
	GstHarness *harness;
	GstBus *bus;
};

// With test_clock, the pipeline's time moves only when the test sets it (gst_harness_set_time).
static harnessed start_qrmsrc(guint timeout_ms, guint stall_ms, bool test_clock = false, guint warn_after_ms = 5000)
{
	harnessed h;
	h.harness = gst_harness_new("qrmsrc");
	g_object_set(h.harness->element, "timeout", timeout_ms, "stall-time", stall_ms, "warn-after", warn_after_ms,
		     NULL);
	// The harness gives the element no bus; errors are looked for on this one.
	h.bus = gst_bus_new();
	gst_element_set_bus(h.harness->element, h.bus);
	if (test_clock)
		gst_harness_use_testclock(h.harness);
	else
		gst_harness_use_systemclock(h.harness);
	gst_harness_play(h.harness);
	return h;
}

static void stop_qrmsrc(harnessed *h)
{
	gst_harness_teardown(h->harness);
	gst_object_unref(h->bus);
}

// The next buffer within a few seconds, or NULL.
static GstBuffer *next_buffer(harnessed *h, int timeout_ms)
{
	const gint64 until = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
	while (g_get_monotonic_time() < until) {
		GstBuffer *buffer = gst_harness_try_pull(h->harness);
		if (buffer)
			return buffer;
		g_usleep(5000);
	}
	return nullptr;
}

static void assert_no_error(harnessed *h)
{
	GstMessage *error = gst_bus_pop_filtered(h->bus, GST_MESSAGE_ERROR);
	if (error) {
		GError *gerror = nullptr;
		gst_message_parse_error(error, &gerror, nullptr);
		fail("unexpected error: %s", gerror->message);
	}
}

static void assert_caps_size(harnessed *h, int width, int height)
{
	GstCaps *caps = gst_pad_get_current_caps(h->harness->sinkpad);
	fail_unless(caps != nullptr);
	GstCaps *expected = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
						width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30,
						1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
	gchar *text = gst_caps_to_string(caps);
	fail_unless(gst_caps_is_equal(caps, expected), "caps %s, not %dx%d BGRA at 30/1", text, width, height);
	g_free(text);
	gst_caps_unref(expected);
	gst_caps_unref(caps);
}

// The buffer holds exactly frame `number` of width x height, from a pool, numbered as published.
static void assert_frame(GstBuffer *buffer, uint32_t width, uint32_t height, uint32_t number)
{
	fail_unless(buffer != nullptr, "no buffer for frame #%u", number);
	fail_unless_equals_uint64(GST_BUFFER_OFFSET(buffer), number);
	fail_unless(buffer->pool != nullptr, "the buffer did not come from a buffer pool");
	fail_unless(GST_BUFFER_PTS_IS_VALID(buffer));
	GstMapInfo map;
	fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
	fail_unless_equals_uint64(map.size, (guint64)width * 4 * height);
	for (size_t i = 0; i < map.size; i++) {
		if (map.data[i] != section_pixel_byte(number, i))
			fail("frame #%u differs at byte %zu", number, i);
	}
	gst_buffer_unmap(buffer, &map);
}

GST_START_TEST(frames_pushed_exactly_with_their_numbers_and_arrival_times)
{
	fail_unless(section_create_frame(5, 3, 7));
	harnessed h = start_qrmsrc(0, 0);

	GstBuffer *first = next_buffer(&h, 5000);
	assert_frame(first, 5, 3, 7);
	assert_caps_size(&h, 5, 3);
	fail_unless(section_update_frame(5, 3, 8));
	GstBuffer *second = next_buffer(&h, 5000);
	assert_frame(second, 5, 3, 8);
	fail_unless(GST_BUFFER_PTS(second) > GST_BUFFER_PTS(first));
	// Arrival on the pipeline clock: the running time now is a little later.
	GstClock *clock = gst_element_get_clock(h.harness->element);
	const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(h.harness->element);
	gst_object_unref(clock);
	fail_unless(GST_BUFFER_PTS(second) <= running && running - GST_BUFFER_PTS(second) < GST_SECOND);
	assert_no_error(&h);

	gst_buffer_unref(first);
	gst_buffer_unref(second);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// The states in which the element waits for a publisher, without an error and without a buffer.
enum waiting_state { WAIT_ABSENT, WAIT_NEW, WAIT_CLOSED, WAIT_STATES };

GST_START_TEST(waits_for_a_publisher_then_takes_its_frame)
{
	switch ((waiting_state)__i__) {
	case WAIT_ABSENT:
		section_remove();
		break;
	case WAIT_NEW:
		fail_unless(section_create_raw(0, 0, 0, 0, 16 + 4 * 4 * 4, 0600));
		break;
	case WAIT_CLOSED:
		fail_unless(section_create_frame(4, 4, 3) && section_write_closed());
		break;
	default:
		break;
	}
	harnessed h = start_qrmsrc(0, 0);
	g_usleep(400 * 1000);
	fail_unless(gst_harness_try_pull(h.harness) == nullptr, "a buffer without a frame (case %d)", __i__);
	assert_no_error(&h);

	fail_unless(section_create_frame(4, 4, 11));
	GstBuffer *buffer = next_buffer(&h, 5000);
	assert_frame(buffer, 4, 4, 11);
	assert_caps_size(&h, 4, 4);
	assert_no_error(&h);
	gst_buffer_unref(buffer);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// A publisher closes and comes back at another size, larger and then smaller: new caps each time,
// and each buffer exactly the new frame.
GST_START_TEST(renegotiates_when_the_size_changes)
{
	fail_unless(section_create_frame(4, 2, 1));
	harnessed h = start_qrmsrc(0, 0);
	GstBuffer *buffer = next_buffer(&h, 5000);
	assert_frame(buffer, 4, 2, 1);
	assert_caps_size(&h, 4, 2);
	gst_buffer_unref(buffer);

	const struct {
		uint32_t width, height, number;
	} sizes[] = {{8, 6, 2}, {2, 2, 3}, {6, 1, 4}};
	for (const auto &size : sizes) {
		fail_unless(section_write_closed());
		fail_unless(section_create_frame(size.width, size.height, size.number));
		buffer = next_buffer(&h, 5000);
		assert_frame(buffer, size.width, size.height, size.number);
		assert_caps_size(&h, (int)size.width, (int)size.height);
		gst_buffer_unref(buffer);
	}
	assert_no_error(&h);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// What a reader of its own says about the section as it is now.
static std::string reader_reason_now()
{
	qrm_reader *reader = qrm_reader_create(0);
	fail_unless(reader != nullptr);
	qrm_reader_poll(reader, nullptr);
	std::string reason = qrm_reader_reason(reader);
	qrm_reader_destroy(reader);
	return reason;
}

// Sections the plug-in never leaves: an error message that names the section, the reader's reason
// in its debug detail, no buffer.
enum refused_section { REFUSED_MODE_0644, REFUSED_FIFO, REFUSED_BAD_HEADER, REFUSED_SECTIONS };

GST_START_TEST(refuses_a_section_that_is_not_ours_with_an_error)
{
	switch ((refused_section)__i__) {
	case REFUSED_MODE_0644:
		fail_unless(section_create_raw(4, 4, 16, 1, 16 + 64, 0644));
		break;
	case REFUSED_FIFO:
		fail_unless(section_create_fifo());
		break;
	case REFUSED_BAD_HEADER:
		// A width and stride that disagree: no write in progress ever leaves this for long.
		fail_unless(section_create_raw(4, 4, 7, 1, 16 + 64, 0600));
		break;
	default:
		break;
	}
	const std::string reason = reader_reason_now();
	fail_unless(!reason.empty(), "the reader gives no reason (case %d)", __i__);
	harnessed h = start_qrmsrc(0, 0);
	GstMessage *message = gst_bus_timed_pop_filtered(h.bus, 5 * GST_SECOND, GST_MESSAGE_ERROR);
	fail_unless(message != nullptr, "no error message (case %d)", __i__);
	GError *error = nullptr;
	gchar *debug = nullptr;
	gst_message_parse_error(message, &error, &debug);
	fail_unless(error->domain == GST_RESOURCE_ERROR, "%s", error->message);
	// A short sentence for the user; the reader's reason goes with the debug detail.
	fail_unless(strstr(error->message, "qrm_grabber") && !strstr(error->message, reason.c_str()), "%s",
		    error->message);
	fail_unless(debug && strstr(debug, reason.c_str()), "debug detail \"%s\" lacks \"%s\"", debug ? debug : "",
		    reason.c_str());
	fail_unless(gst_harness_try_pull(h.harness) == nullptr);
	g_free(debug);
	g_error_free(error);
	gst_message_unref(message);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// Whether the element pushed its end of stream within `us` microseconds.
static bool end_of_stream_within(harnessed *h, gint64 us)
{
	const gint64 from = g_get_monotonic_time();
	while (g_get_monotonic_time() - from < us) {
		GstEvent *event = gst_harness_try_pull_event(h->harness);
		if (!event) {
			g_usleep(5000);
			continue;
		}
		const bool eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
		gst_event_unref(event);
		if (eos)
			return true;
	}
	return false;
}

// The end of the stream comes after `timeout` ms without a new frame, before any frame or after one.
GST_START_TEST(ends_the_stream_after_the_timeout)
{
	const bool after_a_frame = __i__ == 1;
	if (after_a_frame)
		fail_unless(section_create_frame(4, 4, 5));
	else
		section_remove();
	harnessed h = start_qrmsrc(300, 0);
	if (after_a_frame) {
		GstBuffer *buffer = next_buffer(&h, 5000);
		assert_frame(buffer, 4, 4, 5);
		gst_buffer_unref(buffer);
	}
	const gint64 waiting_from = g_get_monotonic_time();
	const bool eos = end_of_stream_within(&h, 5 * G_USEC_PER_SEC);
	const gint64 waited_ms = (g_get_monotonic_time() - waiting_from) / 1000;
	fail_unless(eos, "no end of stream");
	fail_unless(waited_ms >= 250, "end of stream after %" G_GINT64_FORMAT " ms", waited_ms);
	assert_no_error(&h);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// A publisher that died without a closed mark, replaced by a new object under the name: the
// element finds the new one after the stall time it was given, not before.
GST_START_TEST(follows_a_replaced_section_after_the_stall_time)
{
	const bool short_stall = __i__ == 0;
	fail_unless(section_create_frame(4, 4, 1));
	harnessed h = start_qrmsrc(0, short_stall ? 100 : 10000);
	GstBuffer *buffer = next_buffer(&h, 5000);
	assert_frame(buffer, 4, 4, 1);
	gst_buffer_unref(buffer);

	fail_unless(section_create_frame(4, 4, 90));
	buffer = next_buffer(&h, short_stall ? 800 : 1500);
	if (short_stall) {
		assert_frame(buffer, 4, 4, 90);
		gst_buffer_unref(buffer);
	} else {
		fail_unless(buffer == nullptr, "the replaced section was found before the stall time");
	}
	assert_no_error(&h);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// A publisher killed in the middle of a frame, or held there: the element pushes nothing of that
// frame and posts neither error nor warning, as for a publisher that has not come yet; it waits,
// and takes the next whole frame: a new publisher's, or the held one's once it is finished.
enum mid_frame_case { MID_FRAME_KILLED, MID_FRAME_HELD, MID_FRAME_CASES };

static void expect_cue(mid_frame_publisher *publisher, const char *expected)
{
	char got[64];
	fail_unless(mid_frame_publisher_expect(publisher, expected, got, sizeof(got)), "the publisher said \"%s\"",
		    got);
}

// Every byte of a frame the publisher finished is its number's low byte.
static void assert_whole_frame(GstBuffer *buffer, uint32_t number)
{
	fail_unless(buffer != nullptr, "no buffer for frame #%u", number);
	fail_unless_equals_uint64(GST_BUFFER_OFFSET(buffer), number);
	GstMapInfo map;
	fail_unless(gst_buffer_map(buffer, &map, GST_MAP_READ));
	fail_unless_equals_uint64(map.size, 8 * 4 * 4);
	for (size_t i = 0; i < map.size; i++)
		fail_unless(map.data[i] == (uint8_t)number, "frame #%u has a byte of another at %zu", number, i);
	gst_buffer_unmap(buffer, &map);
}

GST_START_TEST(waits_on_a_frame_its_publisher_left_unfinished)
{
	const bool killed = __i__ == MID_FRAME_KILLED;
	mid_frame_publisher publisher;
	fail_unless(mid_frame_publisher_start(&publisher, MID_FRAME_PUBLISHER_PATH, 8, 4));
	expect_cue(&publisher, "whole 1");
	fail_unless(mid_frame_publisher_go_on(&publisher));
	expect_cue(&publisher, "mid-frame 2");
	if (killed)
		mid_frame_publisher_kill(&publisher);

	// A short stall time: the element opens the name again and again meanwhile.
	harnessed h = start_qrmsrc(0, 100);
	g_usleep(500 * 1000);
	fail_unless(gst_harness_try_pull(h.harness) == nullptr, "a buffer of the unfinished frame (case %d)", __i__);
	fail_unless(gst_bus_pop_filtered(h.bus, (GstMessageType)(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)) == nullptr,
		    "an error or warning for a frame being waited on (case %d)", __i__);

	uint32_t next;
	if (killed) {
		// A new publisher replaces the section and the mark.
		fail_unless(mid_frame_publisher_start(&publisher, MID_FRAME_PUBLISHER_PATH, 8, 4));
		expect_cue(&publisher, "whole 1");
		next = 1;
	} else {
		fail_unless(mid_frame_publisher_go_on(&publisher));
		expect_cue(&publisher, "finished 2");
		next = 2;
	}
	GstBuffer *buffer = next_buffer(&h, 5000);
	assert_whole_frame(buffer, next);
	assert_caps_size(&h, 8, 4);
	assert_no_error(&h);
	gst_buffer_unref(buffer);
	stop_qrmsrc(&h);
	mid_frame_publisher_stop(&publisher);
	section_remove();
	shm_unlink("/qrm_grabber.done");
}
GST_END_TEST;

static int pending_warnings(harnessed *h)
{
	int count = 0;
	while (GstMessage *message = gst_bus_pop_filtered(h->bus, GST_MESSAGE_WARNING)) {
		count++;
		gst_message_unref(message);
	}
	return count;
}

// At `ms` of the test clock a frame is published (a new section or the next frame in it), and the
// element pushes it with no warning posted before it.
static void frame_at(harnessed *h, guint64 ms, bool new_section, uint32_t number)
{
	fail_unless(gst_harness_set_time(h->harness, ms * GST_MSECOND));
	fail_unless(new_section ? section_create_frame(4, 4, number) : section_update_frame(4, 4, number));
	GstBuffer *buffer = next_buffer(h, 5000);
	assert_frame(buffer, 4, 4, number);
	gst_buffer_unref(buffer);
	fail_unless_equals_int(pending_warnings(h), 0);
}

// At `ms` of the test clock the warning comes: the user's sentence, and the section's state with
// the reader's reason in its debug detail.
static void warning_at(harnessed *h, guint64 ms, const char *debug_ends)
{
	fail_unless(gst_harness_set_time(h->harness, ms * GST_MSECOND));
	GstMessage *message = gst_bus_timed_pop_filtered(h->bus, 30 * GST_SECOND, GST_MESSAGE_WARNING);
	fail_unless(message != nullptr, "no warning at %" G_GUINT64_FORMAT " ms", ms);
	GError *error = nullptr;
	gchar *debug = nullptr;
	gst_message_parse_warning(message, &error, &debug);
	fail_unless(error->domain == GST_RESOURCE_ERROR, "%s", error->message);
	fail_unless_equals_string(error->message, "No frame from the OBS filter \"QRM+ Frame grabber\" for 3000 ms: "
						  "check that OBS runs, with the filter on a source that is shown.");
	fail_unless(debug && g_str_has_suffix(debug, debug_ends), "debug detail \"%s\"", debug ? debug : "");
	g_free(debug);
	g_error_free(error);
	gst_message_unref(message);
}

// A pipeline waiting on no publisher says so once, after warn-after ms of the pipeline's running
// time without a frame: never before (whatever the element saw at a time short of it), once per
// wait, and again after a frame has come. The clock is the test's, set by hand.
GST_START_TEST(warns_once_when_no_frame_came_for_a_while)
{
	section_remove();
	harnessed h = start_qrmsrc(0, 0, true, 3000);
	guint warn_after = 0;
	g_object_get(h.harness->element, "warn-after", &warn_after, NULL);
	fail_unless_equals_int(warn_after, 3000);

	// Short of it since playing, then short of it since that frame.
	frame_at(&h, 2999, true, 1);
	frame_at(&h, 5998, false, 2);
	// The publisher closes; 3000 ms after its last frame the warning comes.
	fail_unless(section_write_closed());
	warning_at(&h, 8998, "the section qrm_grabber is closed");
	// Once per wait: much later, still none more by the time the next frame is pushed.
	frame_at(&h, 60000, true, 3);
	// After a frame, the next wait is warned about again.
	fail_unless(section_write_closed());
	warning_at(&h, 63000, "the section qrm_grabber is closed");
	assert_no_error(&h);
	stop_qrmsrc(&h);
	section_remove();
}
GST_END_TEST;

// With no publisher at all, the wait counts from the start of playing, and the reader's reason
// goes with the warning's debug detail.
GST_START_TEST(warns_when_no_publisher_came_since_playing)
{
	section_remove();
	harnessed h = start_qrmsrc(0, 0, true, 3000);
	warning_at(&h, 3000, "the section qrm_grabber is absent (no shared memory named qrm_grabber)");
	assert_no_error(&h);
	stop_qrmsrc(&h);
}
GST_END_TEST;

// warn-after=0 never warns: the stream ends on its timeout with no warning before, however far
// the pipeline's clock went; and the property's default is a few seconds.
GST_START_TEST(warns_never_with_warn_after_0)
{
	GstElement *element = gst_element_factory_make("qrmsrc", nullptr);
	guint default_warn_after = 0;
	g_object_get(element, "warn-after", &default_warn_after, NULL);
	fail_unless_equals_int(default_warn_after, 5000);
	gst_object_unref(element);

	section_remove();
	harnessed h = start_qrmsrc(300, 0, true, 0);
	fail_unless(gst_harness_set_time(h.harness, 3600 * GST_SECOND));
	fail_unless(end_of_stream_within(&h, 30 * G_USEC_PER_SEC), "no end of stream");
	fail_unless_equals_int(pending_warnings(&h), 0);
	assert_no_error(&h);
	stop_qrmsrc(&h);
}
GST_END_TEST;

// Frames the sink rendered, counted from its handoff signal.
struct rendered {
	GMutex lock;
	GCond arrived;
	int buffers;
};

static void count_rendered(GstElement *, GstBuffer *, GstPad *, gpointer data)
{
	rendered *r = (rendered *)data;
	g_mutex_lock(&r->lock);
	r->buffers++;
	g_cond_signal(&r->arrived);
	g_mutex_unlock(&r->lock);
}

// Handles the messages on the bus as gst-launch-1.0 does (a latency message configures the latency
// again); the warnings among them are counted and their text added to `warnings`.
static int handle_messages(GstElement *pipeline, GstBus *bus, GString *warnings)
{
	int count = 0;
	while (GstMessage *message = gst_bus_pop(bus)) {
		if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
			gst_bin_recalculate_latency(GST_BIN(pipeline));
		} else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
			GError *error = nullptr;
			gchar *debug = nullptr;
			gst_message_parse_warning(message, &error, &debug);
			g_string_append_printf(warnings, "\n  %s: %s (%s)", GST_MESSAGE_SRC_NAME(message),
					       error->message, debug ? debug : "");
			g_free(debug);
			g_error_free(error);
			count++;
		} else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
			GError *error = nullptr;
			gst_message_parse_error(message, &error, nullptr);
			fail("unexpected error: %s", error->message);
		}
		gst_message_unref(message);
	}
	return count;
}

// As a live source, one frame of latency and no upper bound, so that a sink's processing deadline
// fits: a pipeline of qrmsrc plays without a warning (base source's answer of 0 and 0 made every
// sink warn "Pipeline construction is invalid, please add queues"). Latency is configured when the
// pipeline starts playing and on each latency message; once a frame has been rendered it is
// configured once more, which queries the sink again with the caps settled.
GST_START_TEST(answers_latency_as_a_live_source_and_plays_without_warnings)
{
	fail_unless(section_create_frame(4, 4, 1));
	GError *parse_error = nullptr;
	GstElement *pipeline = gst_parse_launch(
	    "qrmsrc name=src ! videoconvert ! fakesink name=sink sync=true signal-handoffs=true", &parse_error);
	fail_unless(pipeline != nullptr, "%s", parse_error ? parse_error->message : "");

	GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
	GstQuery *query = gst_query_new_latency();
	fail_unless(gst_element_query(src, query));
	gboolean live = FALSE;
	GstClockTime min = 0, max = 0;
	gst_query_parse_latency(query, &live, &min, &max);
	fail_unless(live);
	fail_unless_equals_uint64(min, GST_SECOND / 30);
	fail_unless(max == GST_CLOCK_TIME_NONE || max >= min, "max latency %" GST_TIME_FORMAT " below the minimum",
		    GST_TIME_ARGS(max));
	gst_query_unref(query);
	gst_object_unref(src);

	rendered r;
	g_mutex_init(&r.lock);
	g_cond_init(&r.arrived);
	r.buffers = 0;
	GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
	g_signal_connect(sink, "handoff", G_CALLBACK(count_rendered), &r);
	GstBus *bus = gst_element_get_bus(pipeline);
	GString *warnings = g_string_new(nullptr);
	int warning_count = 0;

	fail_unless(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
	const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
	g_mutex_lock(&r.lock);
	while (!r.buffers && g_get_monotonic_time() < until) {
		g_mutex_unlock(&r.lock);
		warning_count += handle_messages(pipeline, bus, warnings);
		g_mutex_lock(&r.lock);
		g_cond_wait_until(&r.arrived, &r.lock,
				  MIN(until, g_get_monotonic_time() + 20 * G_TIME_SPAN_MILLISECOND));
	}
	const int buffers = r.buffers;
	g_mutex_unlock(&r.lock);
	fail_unless(buffers > 0, "no frame reached the sink");
	GstState state = GST_STATE_NULL;
	fail_unless(gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS);
	fail_unless(state == GST_STATE_PLAYING);
	fail_unless(gst_bin_recalculate_latency(GST_BIN(pipeline)));
	warning_count += handle_messages(pipeline, bus, warnings);
	fail_unless(warning_count == 0, "%d warnings:%s", warning_count, warnings->str);

	fail_unless(gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS);
	g_string_free(warnings, TRUE);
	gst_object_unref(bus);
	gst_object_unref(sink);
	gst_object_unref(pipeline);
	g_cond_clear(&r.arrived);
	g_mutex_clear(&r.lock);
	section_remove();
}
GST_END_TEST;

static Suite *qrmsrc_suite()
{
	Suite *suite = suite_create("qrmsrc");
	TCase *tc = tcase_create("hand-made sections");
	tcase_set_timeout(tc, 60);
	suite_add_tcase(suite, tc);
	tcase_add_test(tc, frames_pushed_exactly_with_their_numbers_and_arrival_times);
	tcase_add_loop_test(tc, waits_for_a_publisher_then_takes_its_frame, 0, WAIT_STATES);
	tcase_add_test(tc, renegotiates_when_the_size_changes);
	tcase_add_loop_test(tc, refuses_a_section_that_is_not_ours_with_an_error, 0, REFUSED_SECTIONS);
	tcase_add_loop_test(tc, ends_the_stream_after_the_timeout, 0, 2);
	tcase_add_loop_test(tc, follows_a_replaced_section_after_the_stall_time, 0, 2);
	tcase_add_loop_test(tc, waits_on_a_frame_its_publisher_left_unfinished, 0, MID_FRAME_CASES);
	tcase_add_test(tc, answers_latency_as_a_live_source_and_plays_without_warnings);
	tcase_add_test(tc, warns_once_when_no_frame_came_for_a_while);
	tcase_add_test(tc, warns_when_no_publisher_came_since_playing);
	tcase_add_test(tc, warns_never_with_warn_after_0);
	return suite;
}

GST_CHECK_MAIN(qrmsrc)
