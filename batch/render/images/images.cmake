# The image files of vmrender (batch/render/images/, included by
# batch/render/CMakeLists.txt): a format's files go in the target of the
# program they run in. OpenImageIO (TIFF, OpenEXR, DPX, JPEG) is linked only
# by the image module, vmrender-images.so beside the programs, which vmrender
# loads when a run needs it (module/image_module.h): the some 260 libraries
# it brings cost every run their binding otherwise.

# Debian's OpenImageIO package config names OpenCV's headers, which its -dev
# package does not bring: the libraries are taken by name instead.
find_library(VM_OIIO OpenImageIO REQUIRED)
find_library(VM_OIIO_UTIL OpenImageIO_Util REQUIRED)
# For the module, and for the tests and benches that read with it independently.
add_library(vm_openimageio INTERFACE)
target_link_libraries(vm_openimageio INTERFACE ${VM_OIIO} ${VM_OIIO_UTIL})
find_library(VM_SPNG spng REQUIRED)
find_library(VM_DEFLATE deflate REQUIRED)

# What the host and the module both compile: the table of formats, input
# files, the codec interface's frames. Built position-independent.
add_library(vmrender_files STATIC images/formats.cpp images/input_file.cpp images/image_codec.cpp
            posix/posix_files.cpp)
set_target_properties(vmrender_files PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vmrender_files PUBLIC vm_warnings)

# The host's own OpenEXR chunk and TIFF strip readers and its sample tables:
# OpenEXR frames of the common kind go through them without the module, which
# uses the rest (and the tests, directly).
add_library(vmrender_chunks STATIC images/openexr/exr_chunks.cpp images/openexr/exr_frame.cpp
            images/frame_samples.cpp images/tiff/tiff_strips.cpp)
set_target_properties(vmrender_chunks PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vmrender_chunks PUBLIC vm_warnings vmrender_files ${VM_DEFLATE})

# The module's code: its codecs and each format's hooks around OpenImageIO.
# Linked into the module, and by the fuzz targets directly.
add_library(vmrender_images_code OBJECT
  images/dpx/dpx_header.cpp
  images/jpeg/jpeg_header.cpp
  images/module/module_entry.cpp
  images/oiio/module_codecs.cpp
  images/oiio/oiio_codec.cpp
  images/oiio/oiio_metadata.cpp
  images/oiio/oiio_write.cpp
  images/openexr/exr_header.cpp
  images/tiff/tiff_strip_codec.cpp)
set_target_properties(vmrender_images_code PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                      VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(vmrender_images_code PUBLIC vmrender_files vmrender_chunks vm_openimageio)

# The host's codecs and the calls the rest of vmrender makes: in vmrender_lib.
set(VM_IMAGES_HOST_SOURCES
  images/host_codecs.cpp
  images/image_io.cpp
  images/module/module_codec.cpp
  images/openexr/exr_image_codec.cpp
  images/png/deflate_runs.cpp
  images/png/png_codec.cpp
  images/png/png_image_codec.cpp
  images/png/png_rows.cpp)
# The codec's row loops are written to be vectorised.
set_source_files_properties(images/png/png_codec.cpp images/png/png_rows.cpp images/png/deflate_runs.cpp
                            PROPERTIES COMPILE_OPTIONS "-O3")
set(VM_IMAGES_HOST_LIBRARIES vmrender_files vmrender_chunks ${VM_SPNG} ${VM_DEFLATE} ${CMAKE_DL_LIBS})

# The module itself, but in the fuzz tree (the sanitizers cannot link it):
# its one export is the table's entry; nothing of the code it links shows.
if(NOT VM_FUZZ)
  add_library(vmrender-images MODULE)
  target_link_libraries(vmrender-images PRIVATE vmrender_images_code)
  set_target_properties(vmrender-images PROPERTIES PREFIX "" OUTPUT_NAME vmrender-images)
  target_link_options(vmrender-images PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endif()
