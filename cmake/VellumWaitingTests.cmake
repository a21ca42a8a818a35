# Read by ctest for each test program, after its cases are found
# (vellum_tests): the cases that spend most of their time waiting out one of
# the program's real limits (a close's 70 s wait for a held page, 60 s after
# SIGTERM, the release's wait, the memory report's wait) take a place of
# ctest's resource "waits"; every other case takes a processor ("cpus").
# scripts/test.sh gives ctest as many processors as the machine has and a few
# places beside them, so that the waiting cases run beside the others rather
# than hold a processor each. Without a resource file (ctest by hand) ctest
# ignores both.
set(vellum_waiting_tests
  "^Closes/HeldPageTest\\."
  "^Closes/HeldReleaseTest\\."
  "^Pages/HeldBetweenSidesTest\\."
  "^Closes/HeldAnswerAtGiveUpTest\\."
)
foreach(vellum_test IN LISTS vellum_tests)
  set(vellum_group "cpus:1")
  foreach(vellum_pattern IN LISTS vellum_waiting_tests)
    if(vellum_test MATCHES "${vellum_pattern}")
      set(vellum_group "waits:1")
    endif()
  endforeach()
  if(vellum_group STREQUAL "waits:1")
    # Started first: the run does not end waiting on one begun last.
    set_tests_properties("${vellum_test}" PROPERTIES RESOURCE_GROUPS "${vellum_group}" COST 10000)
  else()
    set_tests_properties("${vellum_test}" PROPERTIES RESOURCE_GROUPS "${vellum_group}")
  endif()
endforeach()
