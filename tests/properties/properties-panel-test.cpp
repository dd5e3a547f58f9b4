/*
 * Checks the properties form the filter gives for no record, an inert one and an active one, and
 * what a click on its two link buttons does. The fixture makes both instances and swaps the page
 * opener and the log handler for recorders, which write to the globals opened_pages and log_lines.
 * read_panel flattens a form into shown_property values, so a whole form is compared with
 * active_form or inert_form in one step. Both globals outlive a test, so they are cleared before
 * the part that is judged.
 */
#include "image-capture-filter.h"
#include "platform/open-url.h"
#include "plugin-constants.h"

#include <obs-module.h>
#include <util/base.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Real libobs, but never started: outside obs_startup its obs_enter_graphics dereferences the core
// that does not exist. Without a graphics subsystem there is no context to enter, so the record's
// destroy runs against these instead.
extern "C" void obs_enter_graphics(void) {}
extern "C" void obs_leave_graphics(void) {}

namespace {

// One property as the host lays it out. Texts are compared as bytes, so the expected values
// below spell the emoji out in UTF-8 rather than trusting the editor's encoding.
struct shown_property {
	std::string name;
	std::string description;
	obs_property_type type;
	int text_type;
	bool has_long_description;

	bool operator==(const shown_property &) const = default;
};

// gtest calls this to show a shown_property when two forms differ.
void PrintTo(const shown_property &p, std::ostream *os)
{
	*os << "{" << testing::PrintToString(p.name) << ", " << testing::PrintToString(p.description) << ", type "
	    << p.type << ", text type " << p.text_type << (p.has_long_description ? ", with long description" : "")
	    << "}";
}

// Fills text_type for a property that is no text; -1 lies outside the obs_text_type values, which
// start at 0.
constexpr int not_a_text = -1;

// Order counts, since vectors compare position by position: a property that moves fails the test
// as well. The version is spelled out, so it has to change here along with the plug-in's.
const std::vector<shown_property> active_form = {
    {"plugin_description", "Quorrim+ Frame Grabber", OBS_PROPERTY_TEXT, OBS_TEXT_INFO, false},
    {"description",
     "This plugin captures frames from the video source and shares them with Quorrim+.\n"
     "Add this filter to any video source you want Quorrim+ to analyze.",
     OBS_PROPERTY_TEXT, OBS_TEXT_INFO, false},
    {"github_link", "\xF0\x9F\x93\x82 GitHub Repository", OBS_PROPERTY_BUTTON, not_a_text, false},
    {"discord_link", "\xF0\x9F\x92\xAC Join Discord", OBS_PROPERTY_BUTTON, not_a_text, false},
    {"version", "\nVersion: 0.3.0", OBS_PROPERTY_TEXT, OBS_TEXT_INFO, false},
    {"author", "Author: " QRM_AUTHOR_NAME, OBS_PROPERTY_TEXT, OBS_TEXT_INFO, false},
};

const std::vector<shown_property> inert_form = {
    {"error_message", "\xE2\x9D\x8C Error: Only one QRM+ Frame Grabber instance allowed", OBS_PROPERTY_TEXT,
     OBS_TEXT_INFO, false},
};

std::vector<shown_property> read_panel(obs_properties_t *props)
{
	std::vector<shown_property> shown;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
		const obs_property_type type = obs_property_get_type(p);
		// A null description becomes an empty text, because building a std::string from null is
		// undefined.
		const char *description = obs_property_description(p);
		shown.push_back({obs_property_name(p), description ? description : "", type,
				 type == OBS_PROPERTY_TEXT ? int(obs_property_text_type(p)) : not_a_text,
				 obs_property_long_description(p) != nullptr});
	}
	return shown;
}

// Frees the form at the end of its scope, also when a failed ASSERT leaves the test early.
struct properties_deleter {
	void operator()(obs_properties_t *props) const { obs_properties_destroy(props); }
};
using panel = std::unique_ptr<obs_properties_t, properties_deleter>;

// Keeps the pointers, not copies, so a page must still exist when the test reads it after the
// click.
std::vector<const web_page *> opened_pages;

void record_opened_page(const web_page *page)
{
	opened_pages.push_back(page);
}

std::vector<std::string> log_lines;

// Stores the level in front of the text: a LOG_WARNING (200) saying "x" becomes "200 x". vsnprintf
// cuts a message at 511 characters.
void capture_log(int level, const char *format, va_list args, void *param)
{
	(void)param;
	char text[512];
	vsnprintf(text, sizeof text, format, args);
	log_lines.push_back(std::to_string(level) + " " + text);
}

// Two instances made the way the host makes them: the first is active, the second inert.
class PropertiesPanel : public testing::Test {
      protected:
	void SetUp() override
	{
		base_get_log_handler(&saved_log_handler, &saved_log_param);
		base_set_log_handler(capture_log, nullptr);
		saved_opener = open_web_page;
		open_web_page = record_opened_page;
		opened_pages.clear();

		// The order of creation decides the roles, and the asserts below stop the test if they
		// come out otherwise.
		active = static_cast<image_capture_filter_data *>(image_capture_filter_create(nullptr, nullptr));
		inert = static_cast<image_capture_filter_data *>(image_capture_filter_create(nullptr, nullptr));
		ASSERT_TRUE(active && active->is_primary);
		ASSERT_TRUE(inert && !inert->is_primary);
		// The refused second instance's warning belongs to the lifecycle, not to the panel.
		log_lines.clear();
	}

	void TearDown() override
	{
		// The instances go while the recorders are still in place, so what destroying them logs
		// does not reach the host's handler. active is null here after the test that destroys it
		// itself.
		image_capture_filter_destroy(inert);
		image_capture_filter_destroy(active);
		open_web_page = saved_opener;
		base_set_log_handler(saved_log_handler, saved_log_param);
	}

	image_capture_filter_data *active = nullptr;
	image_capture_filter_data *inert = nullptr;

      private:
	log_handler_t saved_log_handler = nullptr;
	void *saved_log_param = nullptr;
	void (*saved_opener)(const web_page *page) = nullptr;
};

TEST_F(PropertiesPanel, ShowsTheFormThatBelongsToTheRecord)
{
	const struct {
		const char *label;
		image_capture_filter_data *record;
		const std::vector<shown_property> &form;
	} cases[] = {
	    {"no record", nullptr, inert_form},
	    {"inert record", inert, inert_form},
	    {"active record", active, active_form},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const panel props{image_capture_filter_get_properties(c.record)};
		ASSERT_NE(props, nullptr);
		EXPECT_EQ(read_panel(props.get()), c.form);
	}
	// Covers all three cases, as nothing clears the lines in between: building a form must log
	// nothing.
	EXPECT_TRUE(log_lines.empty());
}

TEST_F(PropertiesPanel, InertInstanceKeepsItsErrorTextAfterTheActiveOneIsGone)
{
	image_capture_filter_destroy(active);
	// Keeps TearDown from destroying the same record a second time.
	active = nullptr;
	// The flag is down while the inert record lives on, so a form chosen by the flag instead of
	// the record would show up here.
	ASSERT_FALSE(filter_instance_active);

	const panel props{image_capture_filter_get_properties(inert)};
	EXPECT_EQ(read_panel(props.get()), inert_form);
}

TEST_F(PropertiesPanel, ButtonOpensItsPageOnceAndChangesNothing)
{
	const struct {
		const char *key;
		const char *address;
	} buttons[] = {
	    {"github_link", QRM_GITHUB_URL},
	    {"discord_link", QRM_DISCORD_URL},
	};

	for (const auto &b : buttons) {
		SCOPED_TRACE(b.key);
		opened_pages.clear();

		// As the host does: the callbacks get the instance's data, and the panel is shown
		// over the source's settings.
		const panel props{image_capture_filter_get_properties(active)};
		obs_properties_set_param(props.get(), active, nullptr);
		obs_data_t *settings = obs_data_create();
		obs_properties_apply_settings(props.get(), settings);
		// A byte copy of the record itself; memory its pointers lead to is not compared.
		unsigned char record_before[sizeof *active];
		std::memcpy(record_before, active, sizeof record_before);

		obs_property_t *button = obs_properties_get(props.get(), b.key);
		ASSERT_NE(button, nullptr);
		// Returns the callback's answer, where true would ask the host to rebuild the panel. A
		// button without a callback gives false too, so the count of opened pages below is what
		// proves the callback ran.
		EXPECT_FALSE(obs_property_button_clicked(button, nullptr));

		ASSERT_EQ(opened_pages.size(), 1u);
		EXPECT_STREQ(opened_pages[0]->address, b.address);
		EXPECT_EQ(std::string(opened_pages[0]->start_command), std::string("start ") + b.address);

		EXPECT_EQ(read_panel(props.get()), active_form);
		EXPECT_EQ(std::memcmp(record_before, active, sizeof record_before), 0);
		EXPECT_TRUE(filter_instance_active);
		// An empty settings object has no first item. If a click did add one, obs_data_first
		// returns a reference, hence the release.
		obs_data_item_t *first_setting = obs_data_first(settings);
		EXPECT_EQ(first_setting, nullptr);
		obs_data_item_release(&first_setting);
		obs_data_release(settings);
	}
	EXPECT_TRUE(log_lines.empty());
}

} // namespace
