# The build settings (config/build-settings.json, resolved by scripts/build-settings.mjs into this build
# folder's build-settings.json, which the page's build for this folder reads too) as the header
# "vellicor_build_settings.h", one macro a setting, on the interface target vellicor_build_settings. CMake
# reruns when the resolved file changes, and the header is rewritten only when a value changed, so a changed
# setting recompiles just the files that include it.
find_program(NODE_EXECUTABLE node REQUIRED)
set(settings_file "${CMAKE_BINARY_DIR}/build-settings.json")
set(settings_declared "${PROJECT_SOURCE_DIR}/config/build-settings.json")
# Written here only when missing or older than the declarations (a setting added or removed): otherwise it is
# scripts/build-page.sh's, so that the page and the program of this folder see one set of values.
if(NOT EXISTS "${settings_file}" OR "${settings_declared}" IS_NEWER_THAN "${settings_file}")
  execute_process(COMMAND ${NODE_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/build-settings.mjs" "${settings_file}"
                  RESULT_VARIABLE settings_failed)
  if(settings_failed)
    message(FATAL_ERROR "The build settings could not be written (see above)")
  endif()
endif()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${settings_file}" "${settings_declared}")

file(READ "${settings_file}" settings_json)
string(JSON settings_count LENGTH "${settings_json}" settings)
math(EXPR settings_last "${settings_count} - 1")
set(settings_header "#pragma once\n// Generated from ${settings_file}; edit config/build-settings.json or set the environment.\n")
set(VELLICOR_BUILD_SETTING_NAMES "")
foreach(i RANGE ${settings_last})
  string(JSON name MEMBER "${settings_json}" settings ${i})
  string(JSON value GET "${settings_json}" settings ${name})
  # These names were cache variables once: an old build folder's copy would hide the generated value.
  if(DEFINED CACHE{${name}})
    if(NOT "$CACHE{${name}}" STREQUAL "${value}")
      message(WARNING "${name} from the CMake cache (\"$CACHE{${name}}\") is no longer read: build settings "
                      "come from config/build-settings.json or the environment; now \"${value}\".")
    endif()
    unset(${name} CACHE)
  endif()
  string(APPEND settings_header "#define ${name} \"${value}\"\n")
  # Also as a variable of its name, for the configuration data (config/) to be filled in with.
  set(${name} "${value}")
  list(APPEND VELLICOR_BUILD_SETTING_NAMES ${name})
endforeach()
set(settings_dir "${CMAKE_BINARY_DIR}/generated/build_settings")
set(settings_h "${settings_dir}/vellicor_build_settings.h")
set(settings_old "")
if(EXISTS "${settings_h}")
  file(READ "${settings_h}" settings_old)
endif()
if(NOT settings_old STREQUAL settings_header)
  file(WRITE "${settings_h}" "${settings_header}")
endif()

add_library(vellicor_build_settings INTERFACE)
target_include_directories(vellicor_build_settings INTERFACE "${settings_dir}")
