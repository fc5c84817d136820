if(WIN32)
  # Cross-built for Windows against the prefix scripts/windows-deps fills
  # (see cmake/toolchains/mingw-w64.cmake): no pkg-config there, and {fmt}
  # is used header-only.
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_path(TESSALY_FMT_INCLUDE_DIR fmt/format.h REQUIRED NO_CACHE)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TESSALY_FMT_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  # curl's own package: the static CURL::libcurl carries CURL_STATICLIB and
  # the system libraries Schannel needs (ws2_32, crypt32, bcrypt, ...).
  find_package(CURL CONFIG REQUIRED)
  # Built from Debian's source package, static.
  find_package(SQLite3 REQUIRED)
  if(TESSALY_BUILD_APP)
    # The static Qt that scripts/windows-deps builds beside the other
    # libraries, used with Debian's own moc, rcc and uic.
    if(DEFINED ENV{TESSALY_WINDOWS_QT} AND NOT "$ENV{TESSALY_WINDOWS_QT}" STREQUAL "")
      set(TESSALY_WINDOWS_QT "$ENV{TESSALY_WINDOWS_QT}")
    else()
      set(TESSALY_WINDOWS_QT "${TESSALY_WINDOWS_DEPS}-qt")
    endif()
    list(APPEND CMAKE_FIND_ROOT_PATH "${TESSALY_WINDOWS_QT}")
    list(APPEND CMAKE_PREFIX_PATH "${TESSALY_WINDOWS_QT}")
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
  endif()
  if(TESSALY_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
    # cpp-httplib header-only, under the name pkg-config gives it natively.
    find_path(TESSALY_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED NO_CACHE)
    add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
    set_target_properties(PkgConfig::HTTPLIB PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${TESSALY_HTTPLIB_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "ws2_32;Threads::Threads")
  endif()
  return()
endif()

find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
if(NOT TESSALY_BUILD_FUZZ)
  # tessaly-agentd tells systemd when it is ready and what it is doing.
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()
if(TESSALY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
