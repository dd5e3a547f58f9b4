// The publisher's failure paths, with the platform call made to fail on demand.

#include "shared-frame-fixture.h"

#include "open-failures.h"
#include "platform/shm-platform.h"

#include <ostream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#ifdef _WIN32
#include <wchar.h>
#endif

namespace {

struct open_failure_case {
	const char *name;
	const char *failing_op;
	unsigned long code;
	bool through_publish;
	log_lines logged;
	std::vector<std::string> calls;
};

void PrintTo(const open_failure_case &c, std::ostream *os)
{
	*os << c.name;
}

class OpenFailure : public SharedFrameTest, public ::testing::WithParamInterface<open_failure_case> {};

TEST_P(OpenFailure, LeavesTheRegionClosedAndNothingBehind)
{
	const open_failure_case &c = GetParam();
	make_frame(3, 2, 0x10);
	filter.frame_count = 5;
	recording_platform::fail(c.failing_op, c.code);

	EXPECT_FALSE(c.through_publish ? publish_frame(&filter, 3, 2) : open_shared_memory(&filter, 3, 2));

	EXPECT_EQ(obs_double::logs(), c.logged);
	EXPECT_EQ(recording_platform::calls(), c.calls);
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 5u);
	if (!recording_platform::closed().empty())
		EXPECT_EQ(recording_platform::closed(), std::vector<void *>{recording_platform::last_created()});
	// Nothing holds the section any more, so on every platform it is gone.
	EXPECT_FALSE(section_exists());
}

// The error codes are taken before anything else can overwrite them; after a failed map the
// handle is closed.
const std::vector<std::string> create_calls = {"create_or_open 40", "last_error"};
const std::vector<std::string> map_calls = {"create_or_open 40", "map 40", "last_error", "close"};

// The failure's own message, then a line with the section's name and the system's words for the
// error code.
log_lines failed_open(const std::string &message, const char *verb, const char *reason)
{
	return {{LOG_ERROR, message},
		{LOG_ERROR, std::string("The shared memory ") + shm_section_display_name + " could not be " + verb +
				": " + reason + "; trying again every frame, logged again only if the error changes"}};
}

#ifdef _WIN32
// Windows words its errors in the user's language: the line takes them as the system gives them.
std::string system_words(unsigned long code)
{
	char words[256];
	shm_error_text(code, words, sizeof(words));
	return std::string(words) + " (" + std::to_string(code) + ")";
}

const unsigned long map_code = 8;
const log_lines create_failed = failed_open("Failed to create shared memory", "created", system_words(5).c_str());
const log_lines map_failed = failed_open("Failed to map shared memory: 8", "mapped", system_words(8).c_str());

TEST(ErrorText, IsTheSystemsSentenceWithoutItsFullStopOrTheCodeWhereTheSystemHasNone)
{
	char words[256];
	shm_error_text(5, words, sizeof(words));
	const std::string text = words;
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
	EXPECT_NE(text.back(), '.') << text;
	shm_error_text(0xDEADBEEFul, words, sizeof(words));
	EXPECT_STREQ(words, "error 3735928559");
}

// A system's message table, as the stand-in for FormatMessageW gives it: English, or only the
// system's own language, or nothing.
struct message_case {
	const char *name;
	const wchar_t *english; // null: no English texts on this system
	const wchar_t *local;   // for language 0, the system's choice
	size_t size;
	const char *text; // UTF-8
};

void PrintTo(const message_case &c, std::ostream *os)
{
	*os << c.name;
}

const message_case *system_table;

unsigned long stand_in_message(unsigned long, unsigned long language, wchar_t *text, unsigned long size)
{
	// MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
	const wchar_t *message = language == 0x0409 ? system_table->english : system_table->local;
	if (!message || wcslen(message) >= size)
		return 0;
	wcscpy(text, message);
	return (unsigned long)wcslen(message);
}

// Each character whole: a lead byte and as many continuation bytes as it announces.
bool valid_utf8(const std::string &text)
{
	for (size_t i = 0; i < text.size();) {
		const unsigned char lead = (unsigned char)text[i];
		const size_t length = lead < 0x80         ? 1
				      : (lead >> 5) == 6  ? 2
				      : (lead >> 4) == 14 ? 3
				      : (lead >> 3) == 30 ? 4
							  : 0;
		if (length == 0 || i + length > text.size())
			return false;
		for (size_t k = 1; k < length; k++)
			if (((unsigned char)text[i + k] & 0xC0) != 0x80)
				return false;
		i += length;
	}
	return true;
}

class ErrorTextLanguage : public ::testing::TestWithParam<message_case> {
      protected:
	void SetUp() override
	{
		system_table = &GetParam();
		shm_system_message = stand_in_message;
	}
	void TearDown() override { shm_system_message = real_message; }
	unsigned long (*const real_message)(unsigned long, unsigned long, wchar_t *,
					    unsigned long) = shm_system_message;
};

// OBS's log is UTF-8, and its readers (and the project's issues) read English: the system's English
// text where it has one, its own language's in UTF-8 where not, cut only between characters.
TEST_P(ErrorTextLanguage, IsEnglishWhereTheSystemHasItAndAlwaysUtf8)
{
	const message_case &c = GetParam();
	std::vector<char> words(c.size, 'x');
	shm_error_text(5, words.data(), words.size());
	const std::string text = words.data();
	EXPECT_EQ(text, c.text);
	EXPECT_TRUE(valid_utf8(text));
}

const message_case message_rows[] = {
    {"english", L"Access is denied.\r\n", L"Zugriff verweigert\r\n", 256, "Access is denied"},
    // A Russian system without English texts: CP1251 bytes in the log before.
    {"russian_only", nullptr,
     L"\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 \u0434\u043e\u0441\u0442\u0443\u043f\u0435.\r\n", 256,
     "\u041e\u0442\u043a\u0430\u0437\u0430\u043d\u043e \u0432 \u0434\u043e\u0441\u0442\u0443\u043f\u0435"},
    {"german_only", nullptr, L"Zugriff verweigert\r\n", 256, "Zugriff verweigert"},
    {"no_text_at_all", nullptr, nullptr, 256, "error 5"},
    // Two bytes a letter: a buffer of 6 takes two letters and the end, not half of the third.
    {"cut_between_characters", nullptr, L"\u041e\u0442\u043a\u0430\u0437", 6, "\u041e\u0442"},
    // A character outside the BMP, a surrogate pair: four bytes, kept whole or not at all.
    {"cut_before_a_pair", nullptr, L"ab\U0001F4C2cd", 5, "ab"},
    {"pair_kept", nullptr, L"ab\U0001F4C2cd", 7, "ab\U0001F4C2"},
};
INSTANTIATE_TEST_SUITE_P(Systems, ErrorTextLanguage, ::testing::ValuesIn(message_rows), row_name);
#else
const unsigned long map_code = 1455;
const log_lines create_failed = failed_open("Failed to create shared memory", "created", "Input/output error (5)");
const log_lines map_failed = failed_open("Failed to map shared memory: 1455", "mapped", "Unknown error 1455 (1455)");
#endif

const open_failure_case open_failure_rows[] = {
    {"create", "create_or_open", 5, false, create_failed, create_calls},
    {"create_via_publish", "create_or_open", 5, true, create_failed, create_calls},
    {"map", "map", map_code, false, map_failed, map_calls},
    {"map_via_publish", "map", map_code, true, map_failed, map_calls},
};
INSTANTIATE_TEST_SUITE_P(Rows, OpenFailure, ::testing::ValuesIn(open_failure_rows), row_name);

// A run of frames whose opens fail: each step publishes `frames` frames with `op` failing with
// `code` ("" for none), then closes the region when `close_after` is set.
struct frame_step {
	const char *op;
	unsigned long code;
	int frames;
	bool close_after;
};

struct failure_run_case {
	const char *name;
	std::vector<frame_step> steps;
	// What is logged, in order: a failure ("create 13", "map 8") stands for its two lines,
	// "opened" for the open's line, "after N" for the line that ends a run of N failures,
	// "closed" for the close's.
	std::vector<std::string> logged;
};

void PrintTo(const failure_run_case &c, std::ostream *os)
{
	*os << c.name;
}

class FailureRun : public SharedFrameTest, public ::testing::WithParamInterface<failure_run_case> {
      protected:
	static log_lines expand(const std::vector<std::string> &logged)
	{
		log_lines lines;
		for (const std::string &entry : logged) {
			char op[16] = "";
			unsigned long code = 0;
			unsigned tries = 0;
			if (entry == "opened") {
				lines.push_back({LOG_INFO, "Opened shared memory connection"});
			} else if (entry == "closed") {
				lines.push_back({LOG_INFO, "Closed the shared memory"});
			} else if (sscanf(entry.c_str(), "after %u", &tries) == 1) {
				lines.push_back({LOG_INFO, "The shared memory opened after " + std::to_string(tries) +
							       " failed tries"});
			} else if (sscanf(entry.c_str(), "%15s %lu", op, &code) == 2) {
				const bool create = std::string(op) == "create";
				char words[256];
				shm_error_text(code, words, sizeof(words));
				lines.push_back(
				    {LOG_ERROR, create ? std::string("Failed to create shared memory")
						       : "Failed to map shared memory: " + std::to_string(code)});
				lines.push_back({LOG_ERROR, std::string("The shared memory ") +
								shm_section_display_name + " could not be " +
								(create ? "created" : "mapped") + ": " + words + " (" +
								std::to_string(code) +
								"); trying again every frame, logged again only if the "
								"error changes"});
			}
		}
		return lines;
	}
};

TEST_P(FailureRun, LogsTheFirstFailureAndEachChangeOnceAndHowManyTriesFailed)
{
	const failure_run_case &c = GetParam();
	make_frame(3, 2, 0x40);
	uint32_t published = 0;

	for (const frame_step &step : c.steps) {
		if (*step.op)
			recording_platform::fail(step.op, step.code);
		else
			recording_platform::stop_failing();
		for (int i = 0; i < step.frames; i++)
			published += publish_frame(&filter, 3, 2) ? 1 : 0;
		if (step.close_after)
			close_shared_memory(&filter);
	}

	EXPECT_EQ(obs_double::logs(), expand(c.logged));
	// Failed opens write nothing: the frame numbers count the frames that went out.
	EXPECT_EQ(filter.frame_count, published);
}

const failure_run_case failure_run_rows[] = {
    {"lasting_cause", {{"create_or_open", 13, 300, false}}, {"create 13"}},
    {"healed", {{"create_or_open", 13, 50, false}, {"", 0, 3, false}}, {"create 13", "opened", "after 50"}},
    {"error_changes",
     {{"create_or_open", 13, 10, false}, {"create_or_open", 28, 10, false}, {"map", 12, 10, false}},
     {"create 13", "create 28", "map 12"}},
    {"same_code_other_step", {{"create_or_open", 12, 4, false}, {"map", 12, 4, false}}, {"create 12", "map 12"}},
    {"error_comes_back",
     {{"create_or_open", 13, 2, false}, {"create_or_open", 28, 2, false}, {"create_or_open", 13, 2, false}},
     {"create 13", "create 28", "create 13"}},
    {"a_new_run_after_an_open",
     {{"create_or_open", 13, 5, false}, {"", 0, 1, true}, {"create_or_open", 13, 7, false}, {"", 0, 1, false}},
     {"create 13", "opened", "after 5", "closed", "create 13", "opened", "after 7"}},
    // A close in the middle of a run (a size change) does not end it.
    {"close_within_a_run",
     {{"create_or_open", 13, 5, true}, {"create_or_open", 13, 5, false}, {"", 0, 1, false}},
     {"create 13", "opened", "after 10"}},
};
INSTANTIATE_TEST_SUITE_P(Rows, FailureRun, ::testing::ValuesIn(failure_run_rows), row_name);

#ifndef _WIN32
struct snap_case {
	const char *name;
	const char *snap_name; // null: not a snap
	std::vector<std::string> extra;
};

void PrintTo(const snap_case &c, std::ostream *os)
{
	*os << c.name;
}

class SnapConfinement : public SharedFrameTest, public ::testing::WithParamInterface<snap_case> {
      protected:
	void SetUp() override
	{
		SharedFrameTest::SetUp();
		snap_confinement_said = false;
	}

	void TearDown() override
	{
		unsetenv("SNAP_NAME");
		SharedFrameTest::TearDown();
	}
};

// A snap may create only shared memory named after itself: the user is told, once for the
// process, that the snap cannot work and where the routes that do are written down.
TEST_P(SnapConfinement, IsExplainedOnceBesideTheFirstFailure)
{
	const snap_case &c = GetParam();
	if (c.snap_name)
		setenv("SNAP_NAME", c.snap_name, 1);
	make_frame(3, 2, 0x50);
	recording_platform::fail("create_or_open", 13);
	for (int i = 0; i < 20; i++)
		publish_frame(&filter, 3, 2);
	recording_platform::fail("create_or_open", 28);
	publish_frame(&filter, 3, 2);

	std::vector<std::string> snap_lines;
	for (const obs_double::log_line &line : obs_double::logs())
		if (line.text.find("snap") != std::string::npos)
			snap_lines.push_back(line.text);
	EXPECT_EQ(snap_lines, c.extra);
	EXPECT_EQ(obs_double::logs().size(), 4u + c.extra.size());
}

const snap_case snap_rows[] = {
    {"not_a_snap", nullptr, {}},
    {"obs_studio",
     "obs-studio",
     {"OBS runs as the snap obs-studio, whose confinement allows only shared memory named snap.obs-studio.*: the "
      "snap is not supported; the plug-in's README names the install routes that work"}},
    {"a_name_not_fit_for_the_log",
     "obs;rm -rf ~\n",
     {"OBS runs as a snap, whose confinement allows only shared memory named after the snap: the snap is not "
      "supported; the plug-in's README names the install routes that work"}},
};
INSTANTIATE_TEST_SUITE_P(Rows, SnapConfinement, ::testing::ValuesIn(snap_rows), row_name);
#endif

TEST_F(SharedFrameTest, FailedCloseIsLoggedWithItsCodeAndTheHandleIsForgotten)
{
	make_frame(3, 2, 0x20);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	ASSERT_TRUE(probe_open(&reader));
	clear_records();
	recording_platform::fail("close", 6);

	EXPECT_TRUE(close_shared_memory(&filter));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Failed to close the shared memory: 6"}}));
	EXPECT_EQ(recording_platform::calls(), (std::vector<std::string>{"flush 16", "unmap", "close", "last_error"}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(probe_bytes(&reader, 0, 16), closed_mark_bytes());
}

TEST_F(SharedFrameTest, RegionMarkedOpenWithoutAViewWritesNothingAndLetsTheHandleGo)
{
	make_frame(1, 1, 0x30);
	filter.frame_count = 9;
	filter.shm_handle = shm_platform->create_or_open(&filter.shm_slot, 20);
	ASSERT_NE(filter.shm_handle, nullptr);
	filter.shm_connected = true;
	ASSERT_TRUE(probe_open(&reader));
	clear_records();

	EXPECT_FALSE(publish_frame(&filter, 1, 1));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Shared memory view is not mapped"}}));
	EXPECT_EQ(recording_platform::calls(), std::vector<std::string>{"close"});
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 9u);
	EXPECT_EQ(probe_bytes(&reader, 0, 20), std::vector<uint8_t>(20, 0));
}

} // namespace
