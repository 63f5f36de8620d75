# Makes the release zip OUT/NAME.zip, holding one folder NAME: FILES (the
# programs and Zenvar.dll, "|"-separated) stripped of their symbols by
# STRIP, README as README.txt, LICENSE as LICENSE.txt and NOTICES as
# THIRD-PARTY-NOTICES.txt, the three with CR LF line ends. Run by the target
# windows_zip (cmake -P); fails with a message when a file is missing or a
# step fails, and leaves no zip then.
foreach(var NAME OUT STRIP FILES README LICENSE NOTICES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" FILES "${FILES}")
set(stage ${OUT}/windows-zip)
set(zip ${OUT}/${NAME}.zip)
file(REMOVE_RECURSE ${stage})
file(REMOVE ${zip})
file(MAKE_DIRECTORY ${stage}/${NAME})

foreach(f IN LISTS FILES README LICENSE NOTICES)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "package.cmake: ${f} is missing")
  endif()
endforeach()

foreach(f IN LISTS FILES)
  get_filename_component(name ${f} NAME)
  execute_process(COMMAND ${STRIP} --strip-all -o ${stage}/${NAME}/${name} ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "package.cmake: ${STRIP} failed on ${f} (${rc})")
  endif()
endforeach()

# A text file with CR LF line ends, whatever its source has.
function(copy_crlf from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()
copy_crlf(${README} ${stage}/${NAME}/README.txt)
copy_crlf(${LICENSE} ${stage}/${NAME}/LICENSE.txt)
copy_crlf(${NOTICES} ${stage}/${NAME}/THIRD-PARTY-NOTICES.txt)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${NAME}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${zip})
  message(FATAL_ERROR "package.cmake: the zip ${zip} could not be made (${rc})")
endif()
file(REMOVE_RECURSE ${stage})
message(STATUS "${zip}")
