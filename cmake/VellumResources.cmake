# The resource area of every program and shared library the build makes:
# "VERSION" (the version as eight digits, two per field), "VERSIONSIMPLE" (the
# version, dotted) and "BRAND" (the brand description). The version is the
# project's unless a target names one of its own. One line gives a target its
# area:
#
#     vellum_add_resources(<target> [VERSION <x.y.z.w>] [BRAND <file>] [ITEMS <NAME=@file> ...])
#
# ITEMS adds further named resources (the program's pictures).
#
# The area is appended to the linked file by vellum_rcpack, after every link.

set(VELLUM_BRAND_FILE "${CMAKE_CURRENT_LIST_DIR}/brand.xml" CACHE FILEPATH "The brand description every program carries")

# Eight digits, two per field: each field lies in 0 to 99.
function(vellum_version_digits version out)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  if(count LESS 1 OR count GREATER 4)
    message(FATAL_ERROR "A version has one to four fields: ${version}")
  endif()
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(digits "")
  foreach(part IN LISTS parts)
    if(NOT part MATCHES "^[0-9]+$" OR part GREATER 99)
      message(FATAL_ERROR "Each field of a version must lie in 0 to 99: ${version}")
    endif()
    math(EXPR part "${part}")
    if(part LESS 10)
      set(part "0${part}")
    endif()
    string(APPEND digits "${part}")
  endforeach()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()

function(vellum_add_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;BRAND" "ITEMS")
  if(NOT arg_VERSION)
    set(arg_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT arg_BRAND)
    set(arg_BRAND "${VELLUM_BRAND_FILE}")
  endif()
  vellum_version_digits("${arg_VERSION}" digits)
  if(NOT target STREQUAL "vellum_rcpack")
    add_dependencies(${target} vellum_rcpack)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:vellum_rcpack> $<TARGET_FILE:${target}>
            "VERSION=${digits}" "VERSIONSIMPLE=${arg_VERSION}" "BRAND=@${arg_BRAND}" ${arg_ITEMS}
    VERBATIM)
  # A changed brand relinks, and the link writes the area again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${arg_BRAND}")
  foreach(item IN LISTS arg_ITEMS)
    string(REGEX REPLACE "^[^=]*=@" "" path "${item}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${path}")
  endforeach()
endfunction()
