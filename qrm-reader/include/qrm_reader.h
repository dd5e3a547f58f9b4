/* qrm-reader: reads the frames that the "QRM+ Frame grabber" OBS filter publishes in the shared
 * memory section "qrm_grabber". A plain C API, so that C, C++, Python (ctypes), C# and Rust can
 * bind to it; docs/reader-contract.md describes the section it reads.
 *
 * The reader only ever reads the section. It follows the publisher by itself: it lets go of the
 * section and opens the name again when it sees the closed mark, when a header stays bad, and
 * when the frame number stands still for longer than the reader's stall time. On Linux it
 * refuses an object of another user or with group or other permission bits, and never loads
 * from a mapping of it: the kernel copies out of the reader's own mapping (process_vm_readv), or
 * pread reads it where a sandbox refuses that, so an object that shrinks under it makes a call
 * report QRM_READER_UNREADABLE. The library installs no signal handler and leaves the signal mask alone.
 *
 * It hands out only whole frames: a copy counts when the publisher's completion mark (the object
 * "qrm_grabber.done" beside the section) proves that no publication overlapped it, or, where no
 * mark names the frame (a publisher that writes none), when the copy still matches the section
 * after the frame had time to settle. A frame that the mark calls unfinished (a publisher writing
 * it, or one that stopped or died in the middle of it) is never handed out.
 * qrm_reader_get_integrity tells how many frames each way gave.
 *
 * A reader is used by one thread at a time; separate readers may be used from separate threads. */
#ifndef QRM_READER_H
#define QRM_READER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QRM_READER_BUILDING)
#define QRM_READER_API __declspec(dllexport)
#else
#define QRM_READER_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QRM_READER_API __attribute__((visibility("default")))
#else
#define QRM_READER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call found. The values are fixed, for bindings that cannot read this header. */
enum qrm_reader_result {
	/* No section of the name exists: no publisher is running, or it closed. */
	QRM_READER_ABSENT = 0,
	/* The section exists and holds no frame yet. */
	QRM_READER_NEW = 1,
	/* A frame is present (for the copying calls: and was copied). */
	QRM_READER_FRAME = 2,
	/* The publisher closed its side; the reader opens the name again on its next call. */
	QRM_READER_CLOSED = 3,
	/* The header fits no state, even after a few re-reads; qrm_reader_reason says why. */
	QRM_READER_BAD = 4,
	/* The section exists but cannot be read, is not one the plug-in writes into, or shrank
	 * under the reader; qrm_reader_reason says why. */
	QRM_READER_UNREADABLE = 5,
	/* Copying calls only: a frame is present but does not fit the caller's buffer. The header
	 * tells the size needed (stride x height bytes); nothing was copied. */
	QRM_READER_BUFFER_TOO_SMALL = 6,
	/* No whole frame to hand out: qrm_reader_wait_frame saw no new frame within the time; or the
	 * completion mark calls the frame unfinished and its end did not come in time (at once when
	 * its publisher is gone); or a writer changed the frame under every copy. qrm_reader_reason
	 * says which. */
	QRM_READER_TIMEOUT = 7,
};

/* The section's 16-byte header, as the reader copied it out. */
struct qrm_frame_header {
	uint32_t width;
	uint32_t height;
	/* Bytes per row: always width x 4 in a frame. */
	uint32_t stride;
	uint32_t frame_number;
};

struct qrm_reader_counters {
	/* Distinct frame numbers the reader saw, the first one included. */
	uint64_t frames_seen;
	/* Frame numbers that went by between two it saw (a jump back, a new publisher, adds none). */
	uint64_t frames_skipped;
	/* Times the reader let go of the section and opened the name again. */
	uint64_t reopens;
};

/* Kept apart from qrm_reader_counters, whose size programs built against 1.0.0 rely on. */
struct qrm_reader_integrity {
	/* Frames handed out that the publisher's completion mark proved whole. */
	uint64_t frames_proven;
	/* Frames handed out without a usable mark, after the copy matched the settled section. */
	uint64_t frames_verified;
	/* Copies that a publication overlapped, thrown away and made again. */
	uint64_t torn_rejected;
};

typedef struct qrm_reader qrm_reader;

/* Used by qrm_reader_create for a stall time of 0. */
#define QRM_READER_DEFAULT_STALL_MS 1000u

/* Makes a reader; it opens the section on its first call, not here. After stall_ms milliseconds
 * in which the frame number stood still, the reader opens the name again, as a publisher that
 * crashed or was replaced leaves a frame behind without a closed mark. 0 takes
 * QRM_READER_DEFAULT_STALL_MS. NULL only when memory runs out. */
QRM_READER_API qrm_reader *qrm_reader_create(uint32_t stall_ms);
/* Lets go of the section and frees the reader. NULL is allowed. */
QRM_READER_API void qrm_reader_destroy(qrm_reader *reader);

/* Looks at the section once and tells its state; for QRM_READER_FRAME, header receives the
 * frame's header (header may be NULL). Never copies pixels. */
QRM_READER_API int qrm_reader_poll(qrm_reader *reader, struct qrm_frame_header *header);

/* Copies the latest frame into buffer, of buffer_size bytes, packed BGRA rows of stride bytes
 * from the top row down, and hands it out only whole: proven by the publisher's completion mark,
 * or, where no mark names the frame, verified: copied once the frame had about as long as the
 * publisher's copy takes, then compared with the section as long again later, and the header read
 * again. A copy that a publication overlapped is made again. All of it, waiting for the end of a
 * frame that the mark calls unfinished included, within 250 ms: the call returns by then plus at
 * most one read of the frame (a copy, or the comparison that verifies one). Returns
 * QRM_READER_FRAME when copied; header (may be NULL) then holds the copied frame's header.
 * QRM_READER_TIMEOUT when no whole copy could be made: nothing is handed out then, and
 * qrm_reader_reason says why. */
QRM_READER_API int qrm_reader_copy_frame(qrm_reader *reader, void *buffer, size_t buffer_size,
					 struct qrm_frame_header *header);

/* Waits up to timeout_ms milliseconds for a frame whose number differs from that of the last
 * frame this reader returned from qrm_reader_copy_frame or qrm_reader_wait_frame (at first, for
 * any frame), and copies it as qrm_reader_copy_frame does, within the timeout: it returns by then
 * plus at most one read of the frame (a copy, or the comparison that verifies one). A frame
 * without a mark is handed out only once settling, copying and verifying it fit in the time
 * left; a copy whose comparison did not fit is compared by the next call into the same buffer. A
 * timeout of 0 never waits: it hands out at once a frame the mark proves, and a frame without a
 * mark only over later calls into the same buffer, as any timeout too short for its checks does:
 * a call copies it once it had its settling time since the reader first saw it, and a later call
 * hands it out once the copy, compared as long again after it was made, still matches.
 * QRM_READER_TIMEOUT when no whole one came; QRM_READER_UNREADABLE at once for a section that
 * is refused. On
 * QRM_READER_BUFFER_TOO_SMALL the frame counts as not returned, so that a call with a large enough
 * buffer gets it. */
QRM_READER_API int qrm_reader_wait_frame(qrm_reader *reader, uint32_t timeout_ms, void *buffer, size_t buffer_size,
					 struct qrm_frame_header *header);

/* Why the last call found the section absent, bad or unreadable, or handed out no frame on a
 * timeout: a sentence in English, empty for the other results (and for a timeout in which simply
 * no new frame came). Valid until the next call on the reader. */
QRM_READER_API const char *qrm_reader_reason(const qrm_reader *reader);

QRM_READER_API void qrm_reader_get_counters(const qrm_reader *reader, struct qrm_reader_counters *counters);
QRM_READER_API void qrm_reader_get_integrity(const qrm_reader *reader, struct qrm_reader_integrity *integrity);

/* A short English name of a result ("absent", "frame", ...), for messages. */
QRM_READER_API const char *qrm_reader_result_name(int result);

#ifdef __cplusplus
}
#endif

#endif
