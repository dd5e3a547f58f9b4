// cue-reader: one qrm-reader that copies the current frame on cue, so that a test can run it in
// a pid namespace or a sandbox of its own and read what it got. For each line "copy" on its
// standard input it calls qrm_reader_copy_frame and prints one line:
//
//   "frame N whole P V"   frame N handed out, every byte N's low byte ("torn" otherwise); P
//                         frames proven by the mark and V verified by the fallback so far
//   "RESULT: REASON"      nothing handed out: the result's name and the reader's reason
//
// It exits at end of input.

#include <qrm_reader.h>

#include <stdio.h>
#include <string.h>

#include <vector>

int main()
{
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	std::vector<unsigned char> pixels;
	char line[64];
	while (fgets(line, sizeof(line), stdin)) {
		if (strcmp(line, "copy\n") != 0) {
			fprintf(stderr, "cue-reader: unknown cue %s", line);
			return 2;
		}
		qrm_frame_header header;
		int result;
		while ((result = qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header)) ==
		       QRM_READER_BUFFER_TOO_SMALL)
			pixels.resize((size_t)header.stride * header.height);
		if (result != QRM_READER_FRAME) {
			printf("%s: %s\n", qrm_reader_result_name(result), qrm_reader_reason(reader));
		} else {
			bool whole = true;
			for (size_t i = 0; i < (size_t)header.stride * header.height; i++)
				whole = whole && pixels[i] == (unsigned char)header.frame_number;
			qrm_reader_integrity integrity;
			qrm_reader_get_integrity(reader, &integrity);
			printf("frame %u %s %llu %llu\n", header.frame_number, whole ? "whole" : "torn",
			       (unsigned long long)integrity.frames_proven,
			       (unsigned long long)integrity.frames_verified);
		}
		fflush(stdout);
	}
	qrm_reader_destroy(reader);
	return 0;
}
