# The Windows programs' version resource and application manifest
# (packaging/windows/resources.rc.in and app.manifest).

# tavo_windows_version_numbers(<version> <numbers-var> <prerelease-var>): a version
# MAJOR.MINOR.PATCH[-pre][+build] as the four numbers of a Windows version ("1.2.5-rc.1": 1.2.5.0),
# and whether it is a pre-release.
function(tavo_windows_version_numbers version numbers_var prerelease_var)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "\"${version}\" is not a version MAJOR.MINOR.PATCH[-pre][+build]")
  endif()
  set(${numbers_var} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0" PARENT_SCOPE)
  if(CMAKE_MATCH_4)
    set(${prerelease_var} ON PARENT_SCOPE)
  else()
    set(${prerelease_var} OFF PARENT_SCOPE)
  endif()
endfunction()

set(TAVO_WINDOWS_PACKAGING_DIR "${CMAKE_CURRENT_LIST_DIR}/../packaging/windows")
cmake_path(NORMAL_PATH TAVO_WINDOWS_PACKAGING_DIR)

# tavo_windows_resources(<target> <description> [ICON <file.ico>] [VERSION <version>]): the version
# resource (CompanyName, ProductName, FileDescription, FileVersion and ProductVersion from
# TAVO_VERSION, or the version given) and the manifest, compiled into <target>.
function(tavo_windows_resources target description)
  cmake_parse_arguments(R "" "ICON;VERSION" "" ${ARGN})
  if(NOT R_VERSION)
    set(R_VERSION "${TAVO_VERSION}")
  endif()
  tavo_windows_version_numbers("${R_VERSION}" _numbers _prerelease)
  set(TAVO_RC_VERSION "${R_VERSION}")
  get_target_property(TAVO_RC_NAME ${target} OUTPUT_NAME)
  if(NOT TAVO_RC_NAME)
    set(TAVO_RC_NAME "${target}")
  endif()
  string(REPLACE "\"" "\"\"" TAVO_RC_DESCRIPTION "${description}")
  string(REPLACE "." "," TAVO_RC_NUMBERS "${_numbers}")
  set(TAVO_RC_FLAGS 0)
  if(_prerelease)
    set(TAVO_RC_FLAGS VS_FF_PRERELEASE)
  endif()
  set(_manifest "${TAVO_WINDOWS_PACKAGING_DIR}/app.manifest")
  if(MSVC)
    # MSVC's linker writes a manifest of its own; CMake merges a listed one into it.
    set(TAVO_RC_MANIFEST "")
    target_sources(${target} PRIVATE "${_manifest}")
  else()
    set(TAVO_RC_MANIFEST "1 24 \"${_manifest}\"")  # CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST
  endif()
  set(TAVO_RC_ICON "")
  set(_inputs "${_manifest}")
  if(R_ICON)
    cmake_path(ABSOLUTE_PATH R_ICON NORMALIZE)
    set(TAVO_RC_ICON "1 ICON \"${R_ICON}\"")
    list(APPEND _inputs "${R_ICON}")
  endif()
  set(_rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc")
  configure_file("${TAVO_WINDOWS_PACKAGING_DIR}/resources.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
  # The compiled resource holds the manifest and icon: a change of them compiles it again.
  set_source_files_properties("${_rc}" PROPERTIES OBJECT_DEPENDS "${_inputs}")
endfunction()
