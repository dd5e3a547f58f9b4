// The end-to-end test's second reader: a separate process that reads the "qrm_grabber" region
// only through the qrm-reader library, as a program built on it would. One reader for the whole
// run, so that it follows the publisher by itself.
//
// It reads commands from stdin, one a line, and answers each on stdout:
//   poll        "RESULT W H STRIDE NUMBER", the header as qrm_reader_poll left it
//   wait MS     qrm_reader_wait_frame with MS milliseconds: "RESULT W H STRIDE NUMBER", then for a
//               frame its STRIDE x H bytes
//   counters    "SEEN SKIPPED REOPENS"
//   quit

#include <qrm_reader.h>

#include <stdio.h>
#include <string.h>
#include <vector>

static void answer_header(int result, const qrm_frame_header &header)
{
	printf("%s %u %u %u %u\n", qrm_reader_result_name(result), header.width, header.height, header.stride,
	       header.frame_number);
}

int main()
{
	qrm_reader *reader = qrm_reader_create(0);
	if (!reader)
		return 1;
	std::vector<uint8_t> pixels;

	char line[128];
	while (fgets(line, sizeof(line), stdin)) {
		unsigned timeout_ms = 0;
		qrm_frame_header header = {};
		if (strncmp(line, "quit", 4) == 0) {
			break;
		} else if (strncmp(line, "poll", 4) == 0) {
			answer_header(qrm_reader_poll(reader, &header), header);
		} else if (sscanf(line, "wait %u", &timeout_ms) == 1) {
			int result;
			while ((result = qrm_reader_wait_frame(reader, timeout_ms, pixels.data(), pixels.size(),
							       &header)) == QRM_READER_BUFFER_TOO_SMALL)
				pixels.resize((size_t)header.stride * header.height);
			answer_header(result, header);
			if (result == QRM_READER_FRAME)
				fwrite(pixels.data(), 1, (size_t)header.stride * header.height, stdout);
		} else if (strncmp(line, "counters", 8) == 0) {
			qrm_reader_counters counters;
			qrm_reader_get_counters(reader, &counters);
			printf("%llu %llu %llu\n", (unsigned long long)counters.frames_seen,
			       (unsigned long long)counters.frames_skipped, (unsigned long long)counters.reopens);
		} else {
			printf("error bad-command\n");
		}
		fflush(stdout);
	}

	qrm_reader_destroy(reader);
	return 0;
}
