/**
 * SECTION:element-qrmsrc
 * @title: qrmsrc
 *
 * A live source of the frames that the OBS Studio filter "QRM+ Frame grabber" publishes in the
 * shared memory section qrm_grabber, read through libqrm-reader. It pushes BGRA video at the
 * publisher's size, renegotiating when that size changes, and stamps each buffer with its arrival
 * time on the pipeline clock; the buffer's offset is the publisher's frame number. It waits
 * through an absent, new or closed section, posting one warning message when no frame came for
 * warn-after ms, and ends the pipeline with an error on a section it must not read, or one whose
 * header stays bad.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 qrmsrc ! videoconvert ! autovideosink
 * ]| Shows the frames in a window.
 * |[
 * gst-launch-1.0 -e qrmsrc timeout=2000 ! videoconvert ! x264enc ! mp4mux ! filesink location=frames.mp4
 * ]| Records the frames as H.264 in MP4, until no new frame came for two seconds.
 * |[
 * gst-launch-1.0 qrmsrc num-buffers=1 ! videoconvert ! pngenc ! filesink location=frame.png
 * ]| Saves the next frame as a PNG.
 */

// The streaming thread waits in qrm_reader_wait_frame in short slices, so that a flush or a
// state change is answered within one slice (the library keeps it, plus at most one read of the
// frame). Each frame is copied once, by the reader library,
// straight into the mapped memory of a buffer from the negotiated pool: the section's rows are
// packed BGRA (stride = width x 4), which is also GStreamer's default layout for BGRA, so the
// bytes need no rearranging.

#include "qrm-src.h"

#include <qrm_reader.h>

#include <gst/video/video.h>

GST_DEBUG_CATEGORY_STATIC(qrm_src_debug);
#define GST_CAT_DEFAULT qrm_src_debug

// A fixed rate, as encoders and muxers want one (a variable 0/1 is refused by some, such as
// avimux, and makes others guess): OBS's default of 30. The buffers carry their real arrival
// times, so a source that runs at another rate still keeps its true pace in the stream.
#define QRM_SRC_FPS_N 30
#define QRM_SRC_FPS_D 1

// Every caps the element offers: the template's, and with the publisher's size filled in once it
// is known.
#define QRM_SRC_RATE G_STRINGIFY(QRM_SRC_FPS_N) "/" G_STRINGIFY(QRM_SRC_FPS_D)
#define QRM_SRC_CAPS                                                                                                   \
	"video/x-raw, format = (string) BGRA, width = (int) [ 1, 2147483647 ], height = (int) [ 1, 2147483647 ], "     \
	"framerate = (fraction) " QRM_SRC_RATE ", pixel-aspect-ratio = (fraction) 1/1"

// How long one wait in the library may last: the longest the element takes to notice a flush.
#define QRM_SRC_WAIT_SLICE_MS 50u
// A header the library re-read and still found bad is no write in progress; one that stays bad
// this long belongs to some other program.
#define QRM_SRC_BAD_LIMIT_US (1000 * G_TIME_SPAN_MILLISECOND)

#define QRM_SRC_DEFAULT_TIMEOUT_MS 0u
// Long enough for OBS to start and draw its first frame; short enough that a pipeline waiting on
// a publisher that never comes says so before the user gives up on it.
#define QRM_SRC_DEFAULT_WARN_AFTER_MS 5000u

struct _QrmSrc {
	GstPushSrc parent;

	// Properties, under the object lock.
	guint timeout_ms;
	guint stall_ms;
	guint warn_after_ms;
	// Set by unlock, cleared by unlock_stop; under the object lock.
	gboolean flushing;

	// The streaming thread's, between start and stop.
	qrm_reader *reader;
	// The size of the negotiated caps; 0 until the first frame came.
	guint width;
	guint height;
	// Monotonic microseconds: since when no frame came, and since when the header is bad (0: it is not).
	gint64 waiting_since;
	gint64 bad_since;
	// Running time since when no frame came: the last frame's, or the start of playing
	// (GST_CLOCK_TIME_NONE before, or without a clock), and whether this wait was warned about.
	// Running time, not the wall clock: a paused pipeline is not waiting, and a test clock drives
	// the warning.
	GstClockTime waiting_since_running;
	gboolean warned;
};

enum {
	PROP_0,
	PROP_TIMEOUT,
	PROP_STALL_TIME,
	PROP_WARN_AFTER,
};

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QRM_SRC_CAPS));

G_DEFINE_TYPE(QrmSrc, qrm_src, GST_TYPE_PUSH_SRC)
GST_ELEMENT_REGISTER_DEFINE(qrmsrc, "qrmsrc", GST_RANK_NONE, QRM_TYPE_SRC)

// The nominal length of a frame at the caps' rate.
static GstClockTime frame_duration()
{
	return gst_util_uint64_scale_int(GST_SECOND, QRM_SRC_FPS_D, QRM_SRC_FPS_N);
}

static void qrm_src_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
	QrmSrc *self = QRM_SRC(object);
	GST_OBJECT_LOCK(self);
	switch (prop_id) {
	case PROP_TIMEOUT:
		self->timeout_ms = g_value_get_uint(value);
		break;
	case PROP_STALL_TIME:
		self->stall_ms = g_value_get_uint(value);
		break;
	case PROP_WARN_AFTER:
		self->warn_after_ms = g_value_get_uint(value);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
		break;
	}
	GST_OBJECT_UNLOCK(self);
}

static void qrm_src_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
	QrmSrc *self = QRM_SRC(object);
	GST_OBJECT_LOCK(self);
	switch (prop_id) {
	case PROP_TIMEOUT:
		g_value_set_uint(value, self->timeout_ms);
		break;
	case PROP_STALL_TIME:
		g_value_set_uint(value, self->stall_ms);
		break;
	case PROP_WARN_AFTER:
		g_value_set_uint(value, self->warn_after_ms);
		break;
	default:
		G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
		break;
	}
	GST_OBJECT_UNLOCK(self);
}

static gboolean qrm_src_start(GstBaseSrc *base)
{
	QrmSrc *self = QRM_SRC(base);
	GST_OBJECT_LOCK(self);
	const guint stall_ms = self->stall_ms;
	GST_OBJECT_UNLOCK(self);

	self->reader = qrm_reader_create(stall_ms);
	if (!self->reader) {
		GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("Out of memory for the frame reader."), (NULL));
		return FALSE;
	}
	self->width = 0;
	self->height = 0;
	self->waiting_since = g_get_monotonic_time();
	self->bad_since = 0;
	self->waiting_since_running = GST_CLOCK_TIME_NONE;
	self->warned = FALSE;
	return TRUE;
}

static gboolean qrm_src_stop(GstBaseSrc *base)
{
	QrmSrc *self = QRM_SRC(base);
	qrm_reader_destroy(self->reader);
	self->reader = nullptr;
	return TRUE;
}

static gboolean qrm_src_unlock(GstBaseSrc *base)
{
	QrmSrc *self = QRM_SRC(base);
	GST_OBJECT_LOCK(self);
	self->flushing = TRUE;
	GST_OBJECT_UNLOCK(self);
	return TRUE;
}

static gboolean qrm_src_unlock_stop(GstBaseSrc *base)
{
	QrmSrc *self = QRM_SRC(base);
	GST_OBJECT_LOCK(self);
	self->flushing = FALSE;
	GST_OBJECT_UNLOCK(self);
	return TRUE;
}

// Fixed caps at the publisher's size once it is known; until then, anything the template allows.
static GstCaps *qrm_src_get_caps(GstBaseSrc *base, GstCaps *filter)
{
	QrmSrc *self = QRM_SRC(base);
	GstCaps *caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
	if (self->width) {
		caps = gst_caps_make_writable(caps);
		gst_caps_set_simple(caps, "width", G_TYPE_INT, (int)self->width, "height", G_TYPE_INT,
				    (int)self->height, NULL);
	}
	if (filter) {
		GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
		gst_caps_unref(caps);
		caps = both;
	}
	return caps;
}

// As a live source: a frame was drawn up to one frame period before the arrival time it is
// stamped with, so a sink that syncs must allow that much. The section holds only the newest frame
// and the element never holds the publisher up, so downstream may take as long as it likes (it then
// gets a later frame): no upper bound. Base source's own answer, 0 and 0, leaves a sink's
// processing deadline no room and makes it warn that the pipeline is invalid.
static gboolean qrm_src_query(GstBaseSrc *base, GstQuery *query)
{
	if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
		return GST_BASE_SRC_CLASS(qrm_src_parent_class)->query(base, query);
	gst_query_set_latency(query, gst_base_src_is_live(base), frame_duration(), GST_CLOCK_TIME_NONE);
	return TRUE;
}

// Caps are settled by the first frame's size, not before: any size picked earlier would only be
// a guess that downstream has to undo.
static gboolean qrm_src_negotiate(GstBaseSrc *base)
{
	QrmSrc *self = QRM_SRC(base);
	if (!self->width)
		return TRUE;
	return GST_BASE_SRC_CLASS(qrm_src_parent_class)->negotiate(base);
}

static gboolean qrm_src_decide_allocation(GstBaseSrc *base, GstQuery *query)
{
	GstCaps *caps = nullptr;
	gst_query_parse_allocation(query, &caps, nullptr);
	if (!caps)
		return TRUE;
	GstVideoInfo info;
	if (!gst_video_info_from_caps(&info, caps))
		return FALSE;

	GstBufferPool *pool = nullptr;
	guint size = 0, min = 0, max = 0;
	const bool offered = gst_query_get_n_allocation_pools(query) > 0;
	if (offered)
		gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
	if (!pool)
		pool = gst_video_buffer_pool_new();
	size = MAX(size, (guint)GST_VIDEO_INFO_SIZE(&info));

	GstStructure *config = gst_buffer_pool_get_config(pool);
	gst_buffer_pool_config_set_params(config, caps, size, min, max);
	if (!gst_buffer_pool_set_config(pool, config)) {
		// A pool may answer with the parameters it can do instead; take them if they still fit.
		config = gst_buffer_pool_get_config(pool);
		if (!gst_buffer_pool_config_validate_params(config, caps, size, min, max) ||
		    !gst_buffer_pool_set_config(pool, config)) {
			GST_ERROR_OBJECT(base, "the buffer pool takes no buffers of %u bytes", size);
			gst_object_unref(pool);
			return FALSE;
		}
	}
	if (offered)
		gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
	else
		gst_query_add_allocation_pool(query, pool, size, min, max);
	gst_object_unref(pool);
	return TRUE;
}

static bool renegotiate(QrmSrc *self, const qrm_frame_header *header)
{
	GST_INFO_OBJECT(self, "the publisher's frames are %ux%u (were %ux%u)", header->width, header->height,
			self->width, self->height);
	self->width = header->width;
	self->height = header->height;
	if (gst_base_src_negotiate(GST_BASE_SRC(self)))
		return true;
	GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
			  ("Downstream takes no %ux%u BGRA video.", header->width, header->height), (NULL));
	return false;
}

static GstBuffer *acquire(QrmSrc *self, GstMapInfo *map)
{
	GstBufferPool *pool = gst_base_src_get_buffer_pool(GST_BASE_SRC(self));
	if (!pool)
		return nullptr;
	GstBuffer *buffer = nullptr;
	if (gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) != GST_FLOW_OK)
		buffer = nullptr;
	gst_object_unref(pool);
	if (buffer && !gst_buffer_map(buffer, map, GST_MAP_WRITE)) {
		gst_buffer_unref(buffer);
		buffer = nullptr;
	}
	return buffer;
}

static void release(GstBuffer **buffer, GstMapInfo *map)
{
	if (!*buffer)
		return;
	gst_buffer_unmap(*buffer, map);
	gst_buffer_unref(*buffer);
	*buffer = nullptr;
}

static guint timeout_ms(QrmSrc *self)
{
	GST_OBJECT_LOCK(self);
	const guint ms = self->timeout_ms;
	GST_OBJECT_UNLOCK(self);
	return ms;
}

static gboolean flushing(QrmSrc *self)
{
	GST_OBJECT_LOCK(self);
	const gboolean flushing = self->flushing;
	GST_OBJECT_UNLOCK(self);
	return flushing;
}

// A section that exists but is refused or cannot be read is not waited out: the publisher never
// makes one, so no frame of ours will come from it.
static void post_unreadable(QrmSrc *self)
{
	GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Cannot read the shared memory qrm_grabber."),
			  ("%s", qrm_reader_reason(self->reader)));
}

// After a wait without a frame: whatever the reader is waiting on (no publisher, a new or closed
// section) is waited out, except a section that cannot be ours. False after posting the error.
static bool section_still_acceptable(QrmSrc *self)
{
	const int state = qrm_reader_poll(self->reader, nullptr);
	if (state == QRM_READER_UNREADABLE) {
		post_unreadable(self);
		return false;
	}
	if (state != QRM_READER_BAD) {
		self->bad_since = 0;
		return true;
	}
	const gint64 now = g_get_monotonic_time();
	if (!self->bad_since)
		self->bad_since = now;
	if (now - self->bad_since < QRM_SRC_BAD_LIMIT_US)
		return true;
	GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The shared memory qrm_grabber holds no frames of the OBS filter."),
			  ("%s; its header stayed bad for %" G_GINT64_FORMAT " ms", qrm_reader_reason(self->reader),
			   (now - self->bad_since) / 1000));
	return false;
}

static GstClockTime arrival_time(QrmSrc *self)
{
	GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
	if (!clock)
		return GST_CLOCK_TIME_NONE;
	const GstClockTime now = gst_clock_get_time(clock);
	gst_object_unref(clock);
	const GstClockTime base_time = gst_element_get_base_time(GST_ELEMENT(self));
	return now > base_time ? now - base_time : 0;
}

static guint warn_after_ms(QrmSrc *self)
{
	GST_OBJECT_LOCK(self);
	const guint ms = self->warn_after_ms;
	GST_OBJECT_UNLOCK(self);
	return ms;
}

// Once per wait: a pipeline that waits in silence looks hung, and the usual cause (OBS not
// running, the filter on no shown source, Flatpak's private /dev/shm) is one the user can fix.
static void warn_if_waiting_long(QrmSrc *self)
{
	const guint warn_after = warn_after_ms(self);
	if (self->warned || !warn_after)
		return;
	const GstClockTime now = arrival_time(self);
	GstClockTime waited;
	if (GST_CLOCK_TIME_IS_VALID(now) && GST_CLOCK_TIME_IS_VALID(self->waiting_since_running)) {
		waited = now > self->waiting_since_running ? now - self->waiting_since_running : 0;
	} else {
		waited = (GstClockTime)(g_get_monotonic_time() - self->waiting_since) * GST_USECOND;
	}
	if (waited < (GstClockTime)warn_after * GST_MSECOND)
		return;
	self->warned = TRUE;
	const int state = qrm_reader_poll(self->reader, nullptr);
	const char *reason = qrm_reader_reason(self->reader);
	GST_WARNING_OBJECT(self, "no frame for %" G_GUINT64_FORMAT " ms: the section is %s%s%s%s", waited / GST_MSECOND,
			   qrm_reader_result_name(state), *reason ? " (" : "", reason, *reason ? ")" : "");
	GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
			    ("No frame from the OBS filter \"QRM+ Frame grabber\" for %u ms: check that OBS runs, "
			     "with the filter on a source that is shown.",
			     warn_after),
			    ("the section qrm_grabber is %s%s%s%s", qrm_reader_result_name(state), *reason ? " (" : "",
			     reason, *reason ? ")" : ""));
}

static GstFlowReturn qrm_src_create(GstPushSrc *push, GstBuffer **out)
{
	QrmSrc *self = QRM_SRC(push);
	GstBuffer *buffer = nullptr;
	GstMapInfo map;
	qrm_frame_header header;

	for (;;) {
		if (flushing(self)) {
			release(&buffer, &map);
			return GST_FLOW_FLUSHING;
		}
		const guint timeout = timeout_ms(self);
		const gint64 waited_us = g_get_monotonic_time() - self->waiting_since;
		if (timeout && waited_us >= (gint64)timeout * G_TIME_SPAN_MILLISECOND) {
			GST_INFO_OBJECT(self, "no new frame for %u ms: end of stream", timeout);
			release(&buffer, &map);
			return GST_FLOW_EOS;
		}
		guint slice = QRM_SRC_WAIT_SLICE_MS;
		if (timeout)
			slice = (guint)CLAMP((gint64)timeout - waited_us / G_TIME_SPAN_MILLISECOND, 1, slice);

		// Before the first frame there are no caps and no pool: the library then only tells the
		// frame's size, and hands the same frame out again to the next call.
		if (self->width && !buffer) {
			buffer = acquire(self, &map);
			if (!buffer) {
				GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
						  ("No buffer for a %ux%u frame.", self->width, self->height), (NULL));
				return GST_FLOW_ERROR;
			}
		}
		const int result = qrm_reader_wait_frame(self->reader, slice, buffer ? map.data : nullptr,
							 buffer ? map.size : 0, &header);
		if (result == QRM_READER_FRAME)
			break;
		if (result == QRM_READER_BUFFER_TOO_SMALL) {
			// A larger frame than the caps say: new caps, a new pool, and the frame once more.
			release(&buffer, &map);
			if (!renegotiate(self, &header))
				return GST_FLOW_NOT_NEGOTIATED;
			continue;
		}
		if (result == QRM_READER_UNREADABLE) {
			post_unreadable(self);
			release(&buffer, &map);
			return GST_FLOW_ERROR;
		}
		if (!section_still_acceptable(self)) {
			release(&buffer, &map);
			return GST_FLOW_ERROR;
		}
		warn_if_waiting_long(self);
	}

	const GstClockTime pts = arrival_time(self);
	self->waiting_since = g_get_monotonic_time();
	self->bad_since = 0;
	self->waiting_since_running = pts;
	self->warned = FALSE;
	gst_buffer_unmap(buffer, &map);
	if (header.width != self->width || header.height != self->height) {
		// A smaller frame fitted the old buffer: its packed rows are already the new caps' layout.
		if (!renegotiate(self, &header)) {
			gst_buffer_unref(buffer);
			return GST_FLOW_NOT_NEGOTIATED;
		}
	}
	gst_buffer_set_size(buffer, (gssize)header.stride * header.height);
	GST_BUFFER_PTS(buffer) = pts;
	GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
	// A muxer needs a duration for the last frame.
	GST_BUFFER_DURATION(buffer) = frame_duration();
	// The publisher's own frame number, so that a consumer can tell frames that went by unseen.
	GST_BUFFER_OFFSET(buffer) = header.frame_number;
	GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET_NONE;
	GST_LOG_OBJECT(self, "frame #%u, %ux%u, at %" GST_TIME_FORMAT, header.frame_number, header.width, header.height,
		       GST_TIME_ARGS(pts));
	*out = buffer;
	return GST_FLOW_OK;
}

// The wait for the first frame starts when the pipeline plays: its clock and base time are set by
// then, and a live source produces nothing before.
static GstStateChangeReturn qrm_src_change_state(GstElement *element, GstStateChange transition)
{
	QrmSrc *self = QRM_SRC(element);
	if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING && !GST_CLOCK_TIME_IS_VALID(self->waiting_since_running))
		self->waiting_since_running = arrival_time(self);
	return GST_ELEMENT_CLASS(qrm_src_parent_class)->change_state(element, transition);
}

static void qrm_src_class_init(QrmSrcClass *klass)
{
	GObjectClass *object_class = G_OBJECT_CLASS(klass);
	GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
	GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
	GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);

	GST_DEBUG_CATEGORY_INIT(qrm_src_debug, "qrmsrc", 0, "QRM+ Frame grabber source");

	object_class->set_property = qrm_src_set_property;
	object_class->get_property = qrm_src_get_property;

	g_object_class_install_property(
	    object_class, PROP_TIMEOUT,
	    g_param_spec_uint("timeout", "Timeout",
			      "Milliseconds without a new frame after which the stream ends (EOS); 0 waits for "
			      "ever, also while no publisher runs or its section is closed",
			      0, G_MAXUINT, QRM_SRC_DEFAULT_TIMEOUT_MS,
			      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
	g_object_class_install_property(
	    object_class, PROP_STALL_TIME,
	    g_param_spec_uint("stall-time", "Stall time",
			      "Milliseconds the frame number may stand still before the reader opens the section "
			      "by name again, as a crashed or replaced publisher leaves its last frame behind; "
			      "0 takes the reader library's default of 1000. Read when the element starts",
			      0, G_MAXUINT, QRM_READER_DEFAULT_STALL_MS,
			      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));

	g_object_class_install_property(
	    object_class, PROP_WARN_AFTER,
	    g_param_spec_uint("warn-after", "Warn after",
			      "Milliseconds of running time without a new frame after which a warning message "
			      "says what to check, once per wait; 0 never warns",
			      0, G_MAXUINT, QRM_SRC_DEFAULT_WARN_AFTER_MS,
			      (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

	gst_element_class_set_static_metadata(
	    element_class, "QRM+ Frame grabber source", "Source/Video",
	    "Reads the frames that the OBS filter \"QRM+ Frame grabber\" publishes in the shared memory "
	    "section qrm_grabber, as live BGRA video timestamped at arrival. Each buffer's offset is the "
	    "publisher's frame number",
	    QRM_AUTHOR);
	gst_element_class_add_static_pad_template(element_class, &src_template);
	element_class->change_state = qrm_src_change_state;

	base_class->start = qrm_src_start;
	base_class->stop = qrm_src_stop;
	base_class->unlock = qrm_src_unlock;
	base_class->unlock_stop = qrm_src_unlock_stop;
	base_class->get_caps = qrm_src_get_caps;
	base_class->negotiate = qrm_src_negotiate;
	base_class->decide_allocation = qrm_src_decide_allocation;
	base_class->query = qrm_src_query;
	push_class->create = qrm_src_create;
}

static void qrm_src_init(QrmSrc *self)
{
	self->timeout_ms = QRM_SRC_DEFAULT_TIMEOUT_MS;
	self->stall_ms = QRM_READER_DEFAULT_STALL_MS;
	self->warn_after_ms = QRM_SRC_DEFAULT_WARN_AFTER_MS;
	self->waiting_since_running = GST_CLOCK_TIME_NONE;
	gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
	gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
