#pragma once

// The host calls that one draw of the filter makes, in order, as the libobs double records them.

#include <initializer_list>
#include <string>
#include <vector>

// The calls of one captured frame that needs no rebuild, of an SDR target.
inline const std::vector<std::string> capture = {"obs_get_video_frame_time",
						 "obs_source_get_color_space",
						 "gs_texrender_reset",
						 "gs_texrender_begin_with_color_space",
						 "gs_clear",
						 "gs_ortho",
						 "gs_blend_state_push",
						 "gs_blend_function_separate",
						 "obs_filter_get_parent",
						 "obs_source_get_output_flags",
						 "obs_source_video_render",
						 "gs_blend_state_pop",
						 "gs_texrender_end",
						 "gs_texrender_get_texture",
						 "gs_stage_texture",
						 "gs_stagesurface_map",
						 "gs_stagesurface_unmap"};
// The output drawn from the captured texture, with an effect handed in.
inline const std::vector<std::string> draw = {"gs_texrender_get_texture",
					      "gs_effect_get_param_by_name",
					      "gs_get_color_space",
					      "obs_source_get_output_flags",
					      "gs_framebuffer_srgb_enabled",
					      "gs_enable_framebuffer_srgb",
					      "gs_blend_state_push",
					      "gs_blend_function",
					      "gs_effect_set_texture_srgb",
					      "gs_effect_loop",
					      "gs_draw_sprite",
					      "gs_effect_loop",
					      "gs_blend_state_pop",
					      "gs_enable_framebuffer_srgb"};

inline const std::vector<std::string> size_queries = {"obs_filter_get_target", "obs_source_get_width",
						      "obs_source_get_height"};
inline const std::vector<std::string> first_rebuild = {"gs_stagesurface_create", "bmalloc"};

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
	std::vector<std::string> all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}
