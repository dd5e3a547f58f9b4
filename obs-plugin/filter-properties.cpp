#include "image-capture-filter.h"
#include "platform/open-url.h"
#include "plugin-constants.h"

#include <obs-module.h>

// The addresses come from the build (cmake/plugin-constants.cmake), which admits only plain https URLs:
// the Windows command is complete here and no text from anywhere else is ever added to it.
static const web_page github_page = {QRM_GITHUB_URL, "start " QRM_GITHUB_URL};
static const web_page discord_page = {QRM_DISCORD_URL, "start " QRM_DISCORD_URL};

static bool open_github_link(obs_properties_t *props, obs_property_t *property, void *data)
{
	UNUSED_PARAMETER(props);
	UNUSED_PARAMETER(property);
	UNUSED_PARAMETER(data);
	open_web_page(&github_page);
	return false;
}

static bool open_discord_link(obs_properties_t *props, obs_property_t *property, void *data)
{
	UNUSED_PARAMETER(props);
	UNUSED_PARAMETER(property);
	UNUSED_PARAMETER(data);
	open_web_page(&discord_page);
	return false;
}

obs_properties_t *image_capture_filter_get_properties(void *data)
{
	const auto *filter = static_cast<const image_capture_filter_data *>(data);
	obs_properties_t *props = obs_properties_create();

	// Without a record (the host asking about the filter type) the panel shows the error text too:
	// only the active instance has anything to offer.
	if (!filter || !filter->is_primary) {
		obs_properties_add_text(props, "error_message", "❌ Error: Only one QRM+ Frame Grabber instance allowed",
					OBS_TEXT_INFO);
		return props;
	}

	obs_properties_add_text(props, "plugin_description", "Quorrim+ Frame Grabber", OBS_TEXT_INFO);
	obs_properties_add_text(props, "description",
				"This plugin captures frames from the video source and shares them with Quorrim+.\n"
				"Add this filter to any video source you want Quorrim+ to analyze.",
				OBS_TEXT_INFO);
	obs_properties_add_button(props, "github_link", "📂 GitHub Repository", open_github_link);
	obs_properties_add_button(props, "discord_link", "💬 Join Discord", open_discord_link);
	// The panel's version is its own literal, not the library's version resource.
	obs_properties_add_text(props, "version", "\nVersion: 0.3.0", OBS_TEXT_INFO);
	obs_properties_add_text(props, "author", "Author: " QRM_AUTHOR_NAME, OBS_TEXT_INFO);
	return props;
}
