# Dependencies of the Windows build (mingw-w64, see mingw-w64-x86_64.cmake).
#
# Debian's spdlog, fmt and pugixml packages carry Linux libraries, and their
# CMake packages point at them: here spdlog and fmt are used header-only,
# and pugixml is compiled from the pugixml.cpp of Debian's source package
# (fetched into the build directory at configure time, never committed).
# The headers are exposed through a private include directory that holds
# only them: adding /usr/include itself would let glibc's headers shadow
# mingw's.
set(TAVRIN_WINDOWS_DEPS_DIR ${CMAKE_BINARY_DIR}/windows-deps)
set(deps_include ${TAVRIN_WINDOWS_DEPS_DIR}/include)
file(MAKE_DIRECTORY ${deps_include})
foreach(entry spdlog fmt pugixml.hpp pugiconfig.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
  endif()
  if(NOT EXISTS ${deps_include}/${entry})
    file(CREATE_LINK /usr/include/${entry} ${deps_include}/${entry} SYMBOLIC)
  endif()
endforeach()

find_package(Threads REQUIRED)

add_library(tavrin_fmt_headers INTERFACE)
target_include_directories(tavrin_fmt_headers SYSTEM INTERFACE ${deps_include})
target_compile_definitions(tavrin_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS tavrin_fmt_headers)

add_library(tavrin_spdlog_headers INTERFACE)
target_compile_definitions(tavrin_spdlog_headers INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(tavrin_spdlog_headers INTERFACE tavrin_fmt_headers Threads::Threads)
add_library(spdlog::spdlog ALIAS tavrin_spdlog_headers)

set(pugixml_source ${TAVRIN_WINDOWS_DEPS_DIR}/pugixml/pugixml.cpp)
if(NOT EXISTS ${pugixml_source})
  message(STATUS "Fetching pugixml.cpp from Debian's source package")
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-pugixml-source ${TAVRIN_WINDOWS_DEPS_DIR}/pugixml
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch pugixml.cpp (scripts/fetch-pugixml-source)")
  endif()
endif()
add_library(tavrin_pugixml STATIC ${pugixml_source})
target_include_directories(tavrin_pugixml SYSTEM PUBLIC ${deps_include})
set_target_properties(tavrin_pugixml PROPERTIES COMPILE_OPTIONS "-w")
add_library(pugixml::pugixml ALIAS tavrin_pugixml)

# Under Wine, in a prefix of the build directory's own: headless (null
# graphics driver), quiet, set up on first use. The test fixture keeps one
# wineserver running for the whole test run.
set(TAVRIN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${TAVRIN_WINE_PREFIX})
