# Run by CPack once the package's files are staged: each manual page and the
# Debian changelog compressed as Debian keeps them, with gzip -9n (no name
# or time inside, so the same sources give the same package).
file(GLOB_RECURSE pages ${CPACK_TEMPORARY_DIRECTORY}/usr/share/man/*)
file(GLOB_RECURSE changelogs ${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/*/changelog.Debian)
foreach(file IN LISTS pages changelogs)
  if(NOT file MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${file}: ${status}")
    endif()
  endif()
endforeach()
