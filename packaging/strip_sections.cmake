# Run by CPack between the install into its staging directory and the making of
# the package: takes the compiler's .comment and the .note sections out of the
# programs, as Debian's own packaging does. Only ELF files: the directory also
# holds the message file's link and the unit's shell script boxsweep-nightly.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*/lib/boxsweep/*")
foreach(file ${staged})
  set(magic "")
  if(NOT IS_SYMLINK "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
  endif()
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${file}"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot strip ${file}")
    endif()
  endif()
endforeach()
