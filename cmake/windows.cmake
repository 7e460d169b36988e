# The Windows cross-build (toolchain cmake/mingw-w64.cmake): the engine, the services, the
# headless client and freshen-publish, on the libraries scripts/windows-deps cross-built, with
# the tests that run under Wine. docs/windows.md says what differs from the Linux build.
if(NOT EXISTS "${FRESHEN_WINDOWS_DEPS}/lib/libcurl.a" OR NOT EXISTS "${FRESHEN_WINDOWS_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR "FRESHEN_WINDOWS_DEPS ('${FRESHEN_WINDOWS_DEPS}') holds no cross-built libraries: "
                      "pass the folder that scripts/windows-deps prints")
endif()

# <windows.h> (archive_entry.h includes it) without winsock.h, which clashes with the winsock2.h
# of libcurl, and without the min and max macros, which break std::min and std::max. Windows 10
# APIs (unprivileged symbolic links); 64-bit file sizes and offsets in the C runtime's calls.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 _FILE_OFFSET_BITS=64)
set(FRESHEN_GUI OFF)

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
freshen_windows_library(OpenSSL::Crypto libcrypto.a LIBS ws2_32 crypt32 advapi32 user32 bcrypt)
# GoogleTest brings its own CMake package; a GTest_DIR found in an older deps folder must not win.
unset(GTest_DIR CACHE)
find_package(GTest CONFIG REQUIRED PATHS "${FRESHEN_WINDOWS_DEPS}" NO_DEFAULT_PATH)
find_package(Threads REQUIRED)

# Header-only libraries from the Debian packages the Linux build uses (the same versions):
# their folders are linked into the build folder, so nothing else of /usr/include is seen.
set(header_root ${PROJECT_BINARY_DIR}/debian-headers)
foreach(folder spdlog fmt toml++)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: scripts/windows-deps installs its package")
  endif()
  file(MAKE_DIRECTORY ${header_root})
  file(CREATE_LINK /usr/include/${folder} ${header_root}/${folder} SYMBOLIC)
endforeach()
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${header_root}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;FMT_HEADER_ONLY")
add_library(PkgConfig::TOMLPP INTERFACE IMPORTED)
set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${header_root})
add_library(PkgConfig::ZSTD ALIAS zstd::libzstd_static)

# The application manifest: UTF-8 as the process's ANSI code page (narrow C runtime calls, argv),
# long paths where the system allows them.
enable_language(RC)
set(FRESHEN_WINDOWS_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows-manifest.rc)

add_subdirectory(services)
add_subdirectory(engine)
add_subdirectory(platform)
add_subdirectory(tools)

# The part of ui/ the headless client uses: the progress percentages and the exit statuses.
add_library(freshen_ui STATIC ui/progress_gate.cpp ui/run_end.cpp)
target_link_libraries(freshen_ui PUBLIC freshen_engine freshen_platform)
add_subdirectory(app)

if(FRESHEN_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
