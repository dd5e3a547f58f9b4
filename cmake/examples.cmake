# The examples go with what they read the frames through: the Python ones (and qrmsrc.sh, which
# the OpenCV one runs) in python3-qrm-grabber's documentation folder, the GStreamer ones in
# gstreamer1.0-qrm's. The tarball carries all of them, with the Python module and the element,
# laid out so that they run from the unpacked folder as its qrm-peek does:
#   quorrimplus-framegrabber/examples/                      the examples
#   quorrimplus-framegrabber/python/qrm_grabber/            the module, with a link to the library
#   quorrimplus-framegrabber/lib/<arch>/gstreamer-1.0/      the element, whose RUNPATH finds the library
# live_view.py and qrmsrc.sh look for the module and the element there, beside their folder.

include(GNUInstallDirs)
set(qrm_examples ${PROJECT_SOURCE_DIR}/examples)
install(PROGRAMS ${qrm_examples}/live_view.py ${qrm_examples}/gst_opencv_capture.py ${qrm_examples}/qrmsrc.sh
	DESTINATION share/doc/python3-qrm-grabber/examples COMPONENT python EXCLUDE_FROM_ALL)
if(TARGET gstqrm)
	install(PROGRAMS ${qrm_examples}/gst-record.sh ${qrm_examples}/gst-send.sh ${qrm_examples}/gst-receive.sh
		${qrm_examples}/qrmsrc.sh DESTINATION share/doc/gstreamer1.0-qrm/examples COMPONENT gstreamer EXCLUDE_FROM_ALL)
endif()

set(qrm_folder quorrimplus-framegrabber)
install(PROGRAMS ${qrm_examples}/live_view.py ${qrm_examples}/gst_opencv_capture.py ${qrm_examples}/qrmsrc.sh
	${qrm_examples}/gst-record.sh ${qrm_examples}/gst-send.sh ${qrm_examples}/gst-receive.sh
	DESTINATION ${qrm_folder}/examples COMPONENT plugin-tools EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/qrm-reader/python/qrm_grabber DESTINATION ${qrm_folder}/python
	COMPONENT plugin-tools EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)
# The module loads the library beside itself first: a relative link there, installed as a link.
get_target_property(qrm_reader_soversion qrm-reader SOVERSION)
set(qrm_library_link ${CMAKE_BINARY_DIR}/tarball-python/libqrm-reader.so.${qrm_reader_soversion})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tarball-python)
file(CREATE_LINK ../../${CMAKE_INSTALL_LIBDIR}/libqrm-reader.so.${qrm_reader_soversion} ${qrm_library_link} SYMBOLIC)
install(FILES ${qrm_library_link} DESTINATION ${qrm_folder}/python/qrm_grabber COMPONENT plugin-tools EXCLUDE_FROM_ALL)
if(TARGET gstqrm)
	install(TARGETS gstqrm LIBRARY DESTINATION ${qrm_folder}/${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0
		COMPONENT plugin-tools EXCLUDE_FROM_ALL)
endif()
