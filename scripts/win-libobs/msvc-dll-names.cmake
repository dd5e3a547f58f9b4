# Given as CMAKE_PROJECT_INCLUDE: the DLLs named as OBS's MSVC build names them (obs.dll,
# libobs-opengl.dll, obsglad.dll), since plug-ins import obs.dll; mingw would add a "lib".
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")
