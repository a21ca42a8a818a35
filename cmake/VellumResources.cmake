# The resource area of every program and shared library the build makes:
# "VERSION" (the project version as eight digits, two per field),
# "VERSIONSIMPLE" (the project version, dotted) and "BRAND" (the brand
# description). One line gives a target its area:
#
#     vellum_add_resources(<target> [BRAND <file>])
#
# The area is appended to the linked file by vellum_rcpack, after every link.

set(VELLUM_BRAND_FILE "${CMAKE_CURRENT_LIST_DIR}/brand.xml" CACHE FILEPATH "The brand description every program carries")

# Eight digits need fields of at most two digits.
foreach(part MAJOR MINOR PATCH TWEAK)
  set(value "${PROJECT_VERSION_${part}}")
  if(value STREQUAL "")
    set(value 0)
  endif()
  if(value GREATER 99)
    message(FATAL_ERROR "Each field of the project version must lie in 0 to 99: ${PROJECT_VERSION}")
  endif()
  if(value LESS 10)
    set(value "0${value}")
  endif()
  string(APPEND VELLUM_VERSION_RESOURCE "${value}")
endforeach()
set(VELLUM_VERSION_SIMPLE "${PROJECT_VERSION}")

function(vellum_add_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BRAND" "")
  if(NOT arg_BRAND)
    set(arg_BRAND "${VELLUM_BRAND_FILE}")
  endif()
  if(NOT target STREQUAL "vellum_rcpack")
    add_dependencies(${target} vellum_rcpack)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:vellum_rcpack> $<TARGET_FILE:${target}>
            "VERSION=${VELLUM_VERSION_RESOURCE}" "VERSIONSIMPLE=${VELLUM_VERSION_SIMPLE}" "BRAND=@${arg_BRAND}"
    VERBATIM)
  # A changed brand relinks, and the link writes the area again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${arg_BRAND}")
endfunction()
