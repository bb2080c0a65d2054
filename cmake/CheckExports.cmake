# SPDX-License-Identifier: MIT
# cmake -DLIBRARY=<libtkr740.so> -P CheckExports.cmake
# The shared library's ABI is what its public headers show: the exported
# tkr740 symbols belong to the public classes and functions, none to the
# platform's internals, and the ones programs rely on are there.
cmake_minimum_required(VERSION 3.25)
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(public "(typeinfo for |typeinfo name for |vtable for )?tkr740::(ucTKR740|CommError|CommErrorDescription|DefaultPlatform|I[A-Z][A-Za-z]+)(::|\\(| |$)")
set(bad "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" symbol "${line}")
  if(symbol MATCHES "linux_platform::|qt_platform::|LinuxQtPlatform|SimPlatform"
     OR (symbol MATCHES "tkr740::" AND NOT symbol MATCHES "^${public}" AND NOT symbol MATCHES "^std::"))
    string(APPEND bad "\n  ${symbol}")
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "exported but not public:${bad}")
endif()
foreach(needed "tkr740::ucTKR740::ucTKR740(tkr740::IPlatform&)" "tkr740::ucTKR740::ucTKR740()"
               "tkr740::DefaultPlatform()" "typeinfo for tkr740::CommError" "typeinfo for tkr740::IPlatform")
  string(FIND "${out}" " ${needed}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${needed}")
  endif()
endforeach()
