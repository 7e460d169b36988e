# The Windows cross-build (toolchain cmake/mingw-w64.cmake), until the engine is portable: the
# libraries scripts/windows-deps cross-built, the services that build for Windows unchanged, and
# the smoke test that runs under Wine. docs/windows.md says what is missing and why.
if(NOT EXISTS "${FRESHEN_WINDOWS_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "FRESHEN_WINDOWS_DEPS ('${FRESHEN_WINDOWS_DEPS}') holds no cross-built libraries: "
                      "pass the folder that scripts/windows-deps prints")
endif()

# <windows.h> (archive_entry.h includes it) without winsock.h, which clashes with the winsock2.h
# of libcurl, and without the min and max macros, which break std::min and std::max.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# A static library of the deps folder, with what its users need. Plain names in LIBS are
# libraries of the mingw-w64 system (zlib and the Windows import libraries); -static picks lib*.a.
function(freshen_windows_library target file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEFINES;LIBS")
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${FRESHEN_WINDOWS_DEPS}/lib/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${FRESHEN_WINDOWS_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${arg_LIBS}")
endfunction()

freshen_windows_library(zstd::libzstd_static libzstd.a)
freshen_windows_library(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LIBS z ws2_32 crypt32 secur32 bcrypt wldap32 normaliz advapi32 iphlpapi)
freshen_windows_library(LibArchive::LibArchive libarchive.a DEFINES LIBARCHIVE_STATIC
  LIBS zstd::libzstd_static z)
# GoogleTest brings its own CMake package; a GTest_DIR found in an older deps folder must not win.
unset(GTest_DIR CACHE)
find_package(GTest CONFIG REQUIRED PATHS "${FRESHEN_WINDOWS_DEPS}" NO_DEFAULT_PATH)

# The services that compile for Windows as they are.
add_library(freshen_services_portable STATIC
  services/key_value_file.cpp
  services/read_file.cpp
)
target_include_directories(freshen_services_portable PUBLIC ${PROJECT_SOURCE_DIR})

if(FRESHEN_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
