# quorlin_automoc_follows_globs(<target> <sources...>)
# With Ninja, AUTOMOC re-runs only when a file it has already seen changes,
# not when a glob finds a new header (after a merge, say): the new header's
# signals would then be missing at link time. When the set of sources differs
# from the last configure, the target's AUTOMOC stamp goes, so that it runs again.
function(quorlin_automoc_follows_globs target)
  set(source_list ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  set(previous "")
  if(EXISTS ${source_list})
    file(READ ${source_list} previous)
  endif()
  if(NOT previous STREQUAL "${ARGN}")
    file(WRITE ${source_list} "${ARGN}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()
