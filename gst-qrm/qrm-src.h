#pragma once

// qrmsrc: the frames of the OBS filter "QRM+ Frame grabber" as a live GStreamer video source,
// read through libqrm-reader.

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define QRM_TYPE_SRC (qrm_src_get_type())
G_DECLARE_FINAL_TYPE(QrmSrc, qrm_src, QRM, SRC, GstPushSrc)

GST_ELEMENT_REGISTER_DECLARE(qrmsrc);

G_END_DECLS
