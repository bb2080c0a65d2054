# SPDX-License-Identifier: MIT
# The Windows build, cross-compiled with cmake/toolchain-mingw64.cmake: the
# control on the Win32 platform as tkr740.dll (with its import library and
# headers), the command-line tool tkr740.exe, and the tests that run under
# Wine. The emulator and the window are Linux and Qt programs and are not
# built here.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

add_library(tkr740_warnings INTERFACE)
target_compile_options(tkr740_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
                                                 $<$<BOOL:${TKR740_WERROR}>:-Werror>)

# The public headers as <tkr740/NAME.h>, as on Linux; the default platform's
# header is the Win32 one.
include(cmake/Library.cmake)
list(TRANSFORM TKR740_PUBLIC_HEADERS REPLACE "^platform/qt/DefaultPlatform.h$" "platform/win32/DefaultPlatform.h")
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform/win32/DefaultPlatform.h ${TKR740_INCLUDE_DIR}/tkr740/DefaultPlatform.h
     SYMBOLIC COPY_ON_ERROR)

set(TKR740_PLATFORM_API_SOURCES ${PROJECT_SOURCE_DIR}/platform/CommError.cpp ${PROJECT_SOURCE_DIR}/platform/SettingsText.cpp)
set(TKR740_CONTROL_SOURCES)
foreach(src link/ucTKR740.cpp link/LineSettings.cpp link/ReceiveEngine.cpp link/ByteCommands.cpp link/FramedCommand.cpp
            link/Codec.cpp services/ReaderCommands.cpp services/EventPoller.cpp services/AutoScan.cpp
            services/HotPlug.cpp)
  list(APPEND TKR740_CONTROL_SOURCES ${PROJECT_SOURCE_DIR}/control/${src})
endforeach()

# Static parts for the tool and the tests: nothing imported, nothing exported.
add_library(tkr740_platform_api STATIC ${TKR740_PLATFORM_API_SOURCES})
target_include_directories(tkr740_platform_api PUBLIC ${TKR740_INCLUDE_DIR} ${PROJECT_SOURCE_DIR})
target_compile_definitions(tkr740_platform_api PUBLIC TKR740_STATIC)
target_link_libraries(tkr740_platform_api PRIVATE tkr740_warnings)

add_library(tkr740_control STATIC ${TKR740_CONTROL_SOURCES})
target_link_libraries(tkr740_control PUBLIC tkr740_platform_api PRIVATE tkr740_warnings)

add_subdirectory(platform/win32)
add_subdirectory(platform/sim)

# tkr740.dll: the control, the Win32 platform and the default constructor;
# only what carries TKR740_EXPORT is exported.
add_library(tkr740_dll SHARED ${TKR740_PLATFORM_API_SOURCES} ${TKR740_CONTROL_SOURCES}
                              ${PROJECT_SOURCE_DIR}/default/DefaultControl.cpp)
get_target_property(TKR740_WIN32_SOURCES tkr740_platform_win32 SOURCES)
list(TRANSFORM TKR740_WIN32_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/platform/win32/)
target_sources(tkr740_dll PRIVATE ${TKR740_WIN32_SOURCES})
set_target_properties(tkr740_dll PROPERTIES OUTPUT_NAME tkr740 PREFIX "")
target_include_directories(tkr740_dll PRIVATE ${PROJECT_SOURCE_DIR} PUBLIC $<BUILD_INTERFACE:${TKR740_INCLUDE_DIR}>
                                                                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_definitions(tkr740_dll PRIVATE TKR740_BUILDING_LIBRARY WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(tkr740_dll PRIVATE tkr740_warnings)
add_library(tkr740::tkr740 ALIAS tkr740_dll)

install(TARGETS tkr740_dll RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${TKR740_PUBLIC_HEADERS} DESTINATION include/tkr740)

# tkr740.exe: the command-line tool on the Win32 platform's own pump.
set(TKR740_CLI ${PROJECT_SOURCE_DIR}/tools/cli)
add_library(tkr740_cli_core STATIC ${TKR740_CLI}/CliArgs.cpp ${TKR740_CLI}/CliText.cpp ${TKR740_CLI}/CliOutput.cpp)
target_include_directories(tkr740_cli_core PUBLIC ${TKR740_CLI})
target_compile_definitions(tkr740_cli_core PRIVATE TKR740_VERSION="${PROJECT_VERSION}")
target_link_libraries(tkr740_cli_core PUBLIC tkr740_platform_api PRIVATE tkr740_warnings)
add_executable(tkr740_cli ${TKR740_CLI}/main.cpp ${TKR740_CLI}/Cli.cpp ${TKR740_CLI}/Session.cpp
                          ${TKR740_CLI}/SessionWatch.cpp ${TKR740_CLI}/HostWin32.cpp
                          ${TKR740_CLI}/Journal.cpp)
set_target_properties(tkr740_cli PROPERTIES OUTPUT_NAME tkr740)
target_link_libraries(tkr740_cli PRIVATE tkr740_cli_core tkr740_control tkr740_platform_win32 tkr740_warnings)
install(TARGETS tkr740_cli RUNTIME DESTINATION bin)

if(TKR740_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources (googletest package): there is no
  # MinGW build of it to install.
  set(TKR740_GTEST_SRC /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${TKR740_GTEST_SRC}/src/gtest-all.cc)
    message(FATAL_ERROR "GoogleTest sources not found in ${TKR740_GTEST_SRC} (apt-get install googletest)")
  endif()
  add_library(tkr740_gtest STATIC ${TKR740_GTEST_SRC}/src/gtest-all.cc)
  target_include_directories(tkr740_gtest SYSTEM PUBLIC ${TKR740_GTEST_SRC}/include PRIVATE ${TKR740_GTEST_SRC})
  add_library(tkr740_gtest_main STATIC ${TKR740_GTEST_SRC}/src/gtest_main.cc)
  target_link_libraries(tkr740_gtest_main PUBLIC tkr740_gtest)
  add_library(GTest::gtest ALIAS tkr740_gtest)
  add_library(GTest::gtest_main ALIAS tkr740_gtest_main)
  add_subdirectory(tests/windows)
endif()

if(TKR740_BUILD_BENCH)
  add_subdirectory(bench/windows)
endif()
