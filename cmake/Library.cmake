# SPDX-License-Identifier: MIT
# The public library libtkr740: the control and the default platform, built
# from the same objects as the internal static libraries that the programs,
# tests, fuzzers and benchmarks link (they need the internals).

set(TKR740_SOVERSION 1) # raise on every incompatible change of the exported ABI

# Only what carries TKR740_EXPORT leaves the shared library.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# The public headers stay where they live; the build tree reaches them as
# <tkr740/NAME.h> through links in one folder, as a program reaches the
# installed ones.
set(TKR740_PUBLIC_HEADERS
    control/tkr740.h
    control/link/ucTKR740.h
    platform/Export.h
    platform/CommError.h
    platform/IClock.h
    platform/ILineRate.h
    platform/IMSComm.h
    platform/IMessagePump.h
    platform/IPlatform.h
    platform/IPortList.h
    platform/ISysInfo.h
    platform/ITimer.h
    platform/qt/DefaultPlatform.h)
set(TKR740_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${TKR740_INCLUDE_DIR}/tkr740)
foreach(header IN LISTS TKR740_PUBLIC_HEADERS)
  cmake_path(GET header FILENAME name)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${TKR740_INCLUDE_DIR}/tkr740/${name} SYMBOLIC COPY_ON_ERROR)
endforeach()

# Marks an internal library whose objects go into the shared library.
function(tkr740_library_objects target)
  target_compile_definitions(${target} PRIVATE TKR740_BUILDING_LIBRARY INTERFACE TKR740_STATIC)
  set_property(GLOBAL APPEND PROPERTY TKR740_LIBRARY_PARTS ${target})
endfunction()

# Called once every part exists.
function(tkr740_add_shared_library)
  get_property(parts GLOBAL PROPERTY TKR740_LIBRARY_PARTS)
  add_library(tkr740_shared SHARED)
  foreach(part IN LISTS parts)
    target_sources(tkr740_shared PRIVATE $<TARGET_OBJECTS:${part}>)
  endforeach()
  # The parts' own dependencies come with them; their objects are already in,
  # so nothing is taken from their archives.
  target_link_libraries(tkr740_shared PRIVATE ${parts})
  # Programs create the QCoreApplication the default platform runs on.
  if(TARGET tkr740_platform_qt)
    target_link_libraries(tkr740_shared PUBLIC Qt6::Core)
  endif()
  target_include_directories(tkr740_shared INTERFACE $<BUILD_INTERFACE:${TKR740_INCLUDE_DIR}>
                                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(tkr740_shared PROPERTIES OUTPUT_NAME tkr740 EXPORT_NAME tkr740
                                                 VERSION ${PROJECT_VERSION} SOVERSION ${TKR740_SOVERSION})
  if(NOT TKR740_SANITIZE AND NOT TKR740_FUZZ)
    target_link_options(tkr740_shared PRIVATE LINKER:--no-undefined)
  endif()
endfunction()

# Checks on the library's surface, with the tests: each public header compiles
# on its own from the <tkr740/...> folder alone, and the exported symbols are
# the public ones.
function(tkr740_add_library_checks)
  foreach(header IN LISTS TKR740_PUBLIC_HEADERS)
    cmake_path(GET header STEM stem)
    set(source ${PROJECT_BINARY_DIR}/header_checks/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include <tkr740/${stem}.h>\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(tkr740_public_headers OBJECT ${sources})
  target_include_directories(tkr740_public_headers PRIVATE ${TKR740_INCLUDE_DIR})
  target_link_libraries(tkr740_public_headers PRIVATE tkr740_warnings)

  add_test(NAME tkr740_library_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:tkr740_shared> -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()
