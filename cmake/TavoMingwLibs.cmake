# The client core's libraries in the MinGW cross build: libcurl (Schannel) and OpenSSL's libcrypto,
# static, built from Debian's source packages and cached on the machine by scripts/mingw-libs.sh
# (docs/windows.md). Defines the imported targets CURL::libcurl and OpenSSL::Crypto, as
# find_package gives them on Linux.
set(TAVO_MINGW_LIBS "" CACHE PATH
    "Folder holding the MinGW builds of libcurl and libcrypto (include/, lib/); empty: scripts/mingw-libs.sh makes it")

set(_tavo_libs "${TAVO_MINGW_LIBS}")
if(_tavo_libs STREQUAL "")
  # Run at every configure: on a machine that has them it only reads the versions (well under a
  # second); a new Debian version makes a new folder, and the build then links that one.
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/mingw-libs.sh
    OUTPUT_VARIABLE _tavo_libs RESULT_VARIABLE _tavo_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _tavo_rc EQUAL 0)
    message(FATAL_ERROR "scripts/mingw-libs.sh failed (its messages above): the Windows client core "
                        "needs libcurl and libcrypto for MinGW")
  endif()
endif()
foreach(_tavo_file include/curl/curl.h include/openssl/evp.h lib/libcurl.a lib/libcrypto.a)
  if(NOT EXISTS "${_tavo_libs}/${_tavo_file}")
    message(FATAL_ERROR "${_tavo_libs} holds no ${_tavo_file}")
  endif()
endforeach()
message(STATUS "MinGW libraries: ${_tavo_libs}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/scripts/mingw-libs.sh ${PROJECT_SOURCE_DIR}/scripts/lib/cache-build.sh)

# The system libraries each one calls (libcurl.pc's Libs.private; libcrypto's random source, its
# store of Windows certificates and its check for a service's window station).
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_tavo_libs}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_tavo_libs}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "bcrypt;advapi32;crypt32;secur32;ws2_32")
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${_tavo_libs}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_tavo_libs}/include"
  INTERFACE_LINK_LIBRARIES "bcrypt;crypt32;user32;advapi32;ws2_32")
