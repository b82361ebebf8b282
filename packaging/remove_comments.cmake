# Run by CPack on the staged files before the package is made. CPack's strip keeps the .comment
# section (the compilers' names and versions) and the .note section that Debian's own strip step
# removes from every program it packages.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*")
foreach(program IN LISTS staged)
  file(READ "${program}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_ORVANTO_OBJCOPY}" --remove-section=.comment --remove-section=.note "${program}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy could not remove the .comment section of ${program}")
    endif()
  endif()
endforeach()
