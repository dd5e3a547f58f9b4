// The plug-in libgstqrm: one element, qrmsrc.

#include "qrm-src.h"

#include <gst/gst.h>

static gboolean plugin_init(GstPlugin *plugin)
{
	// A FALSE from the registration makes loading the whole plug-in fail.
	return GST_ELEMENT_REGISTER(qrmsrc, plugin);
}

// The bare qrm must match the file name libgstqrm, from which GStreamer derives the descriptor
// symbol.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qrm,
		  "Frames of the OBS filter \"QRM+ Frame grabber\" from shared memory", plugin_init, QRM_VERSION,
		  "unknown", QRM_BINARY_PACKAGE, QRM_ORIGIN)
