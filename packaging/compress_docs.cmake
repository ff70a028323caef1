# Run by CPack on the staged tree before it builds the package: compresses
# every manual page and the changelog with `gzip -9n`, as Debian ships them
# (no name and no time stamp in the archive, so that a rebuild gives the
# same bytes).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(NOT file MATCHES "/share/man/man[^/]+/[^/]+$|/share/doc/[^/]+/changelog$" OR file MATCHES "\\.gz$")
    continue()
  endif()
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip -9n failed on ${file}")
  endif()
endforeach()
