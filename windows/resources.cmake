# The Windows programs' resources and the release zip, set up by
# logger_windows_release(), which windows/windows.cmake calls at the end of
# the top CMakeLists.txt, once every target exists (Windows builds only).
# Generated files go to <build>/windows.
#
# Each program (Logger.exe, logconvert.exe, logger-cli.exe where the build
# has it) and Zenvar.dll carry version information (VERSIONINFO: file and
# product version from the project's version, product name, description,
# copyright); each program carries the application manifest
# (program.manifest.in); Logger.exe carries the icon made from the same SVG
# as the Linux icon. The .rc files are made from version.rc.in and compiled
# by the triple's windres into the target's own objects.

# logger_windows_resources(TARGET DESCRIPTION): TARGET's version information,
# and for a program its manifest; Logger.exe's icon.
function(logger_windows_resources target description)
  set(LOGGER_RC_NAME ${target})
  set(LOGGER_RC_DESCRIPTION "${description}")
  set(LOGGER_RC_EXTRA "")
  set(depends)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(LOGGER_RC_FILETYPE VFT_DLL)
    set(LOGGER_RC_FILE ${target}.dll)
  else()
    set(LOGGER_RC_FILETYPE VFT_APP)
    set(LOGGER_RC_FILE ${target}.exe)
    set(manifest ${LOGGER_WINDOWS_BIN}/${target}.manifest)
    configure_file(${LOGGER_WINDOWS_DIR}/program.manifest.in ${manifest} @ONLY)
    # 1 RT_MANIFEST: the manifest the system applies when the program starts.
    string(APPEND LOGGER_RC_EXTRA "\n1 24 \"${manifest}\"\n")
    list(APPEND depends ${manifest})
  endif()
  if(target STREQUAL "Logger")
    # The program's icon, resource 1: the first icon, which Explorer shows
    # and the window's class loads.
    string(APPEND LOGGER_RC_EXTRA "1 ICON \"${LOGGER_WINDOWS_ICON}\"\n")
    list(APPEND depends ${LOGGER_WINDOWS_ICON})
    add_dependencies(${target} logger_icon)
  endif()
  set(rc ${LOGGER_WINDOWS_BIN}/${target}.rc)
  configure_file(${LOGGER_WINDOWS_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS "${depends}")
endfunction()

function(logger_windows_release)
  set(LOGGER_WINDOWS_BIN ${CMAKE_BINARY_DIR}/windows)
  # The Linux package's icon (packaging/).
  set(LOGGER_ICON_SVG ${PROJECT_SOURCE_DIR}/packaging/icons/logger.svg)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
    set(LOGGER_RC_ARCH amd64)
    set(LOGGER_WINDOWS_BITS 64)
  else()
    set(LOGGER_RC_ARCH x86)
    set(LOGGER_WINDOWS_BITS 32)
  endif()

  # Logger.ico: the SVG drawn at 16, 20, 24, 32, 40, 48, 64 and 256 pixels
  # (rsvg-convert), the 256-pixel image kept as PNG (icotool).
  find_program(LOGGER_RSVG_CONVERT rsvg-convert)
  find_program(LOGGER_ICOTOOL icotool)
  if(NOT LOGGER_RSVG_CONVERT OR NOT LOGGER_ICOTOOL)
    message(FATAL_ERROR "rsvg-convert and icotool make Logger.exe's icon; scripts/install-deps --windows installs librsvg2-bin and icoutils")
  endif()
  if(NOT EXISTS ${LOGGER_ICON_SVG})
    message(FATAL_ERROR "${LOGGER_ICON_SVG}, the program's icon, is missing")
  endif()
  set(icon ${LOGGER_WINDOWS_BIN}/Logger.ico)
  set(LOGGER_WINDOWS_ICON ${icon})
  set(icon_pngs)
  set(icon_args)
  foreach(size 16 20 24 32 40 48 64 256)
    set(png ${LOGGER_WINDOWS_BIN}/icon/logger-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${LOGGER_WINDOWS_BIN}/icon
      COMMAND ${LOGGER_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${LOGGER_ICON_SVG}
      DEPENDS ${LOGGER_ICON_SVG}
      VERBATIM)
    list(APPEND icon_pngs ${png})
    if(size EQUAL 256)
      list(APPEND icon_args -r ${png})
    else()
      list(APPEND icon_args ${png})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${icon}
    COMMAND ${LOGGER_ICOTOOL} -c -o ${icon} ${icon_args}
    DEPENDS ${icon_pngs}
    VERBATIM)
  add_custom_target(logger_icon DEPENDS ${icon})

  logger_windows_resources(Logger "Logger: A/D logging window")
  logger_windows_resources(logconvert "logconvert: converts Logger's Raw logs")
  logger_windows_resources(Zenvar "Zenvar board library (simulated board)")
  set(programs Logger logconvert)
  if(TARGET logger-cli)
    logger_windows_resources(logger-cli "logger-cli: headless A/D logging")
    list(APPEND programs logger-cli)
  endif()

  # The window's tests run the window as Logger.exe shows it: under the
  # same manifest (the system's visual styles, common controls 6).
  if(TARGET app_tests)
    set(LOGGER_RC_NAME app_tests)
    set(LOGGER_RC_DESCRIPTION "The window's tests")
    set(manifest ${LOGGER_WINDOWS_BIN}/app_tests.manifest)
    configure_file(${LOGGER_WINDOWS_DIR}/program.manifest.in ${manifest} @ONLY)
    set(rc ${LOGGER_WINDOWS_BIN}/app_tests.rc)
    file(CONFIGURE OUTPUT ${rc} CONTENT "// The manifest of app_tests.exe.\n1 24 \"${manifest}\"\n")
    target_sources(app_tests PRIVATE ${rc})
    set_source_files_properties(${rc} TARGET_DIRECTORY app_tests PROPERTIES OBJECT_DEPENDS ${manifest})
  endif()

  # The release zip, Logger-<version>-win64.zip or -win32.zip in the build
  # folder (cmake --build <build> --target windows_zip): the programs and
  # Zenvar.dll stripped, README.txt, LICENSE.txt and the third-party notices,
  # in one folder of the zip's name (package.cmake).
  set(zip_name Logger-${PROJECT_VERSION}-win${LOGGER_WINDOWS_BITS})
  set(LOGGER_ZIP_NAME ${zip_name})
  # README.txt names logger-cli.exe where the zip holds it.
  set(LOGGER_README_CLI "")
  set(LOGGER_README_NEEDS "Logger.exe needs")
  if(TARGET logger-cli)
    string(CONCAT LOGGER_README_CLI
      "logger-cli.exe   The same runs without a window, from a command prompt or a\n"
      "                 script (logger-cli.exe --help).\n")
    set(LOGGER_README_NEEDS "Logger.exe and logger-cli.exe need")
  endif()
  if(LOGGER_WINDOWS_BITS EQUAL 64)
    set(LOGGER_README_SYSTEM "64-bit Windows")
  else()
    set(LOGGER_README_SYSTEM "32-bit Windows (it runs on 64-bit Windows too)")
  endif()
  configure_file(${LOGGER_WINDOWS_DIR}/README.txt.in ${LOGGER_WINDOWS_BIN}/README.txt @ONLY)
  set(files)
  foreach(t IN LISTS programs ITEMS Zenvar)
    list(APPEND files $<TARGET_FILE:${t}>)
  endforeach()
  # One argument, the files separated by "|".
  string(JOIN "|" files ${files})
  add_custom_target(windows_zip
    COMMAND ${CMAKE_COMMAND} -D "NAME=${zip_name}" -D "OUT=${CMAKE_BINARY_DIR}" -D "STRIP=${CMAKE_STRIP}"
            -D "FILES=${files}" -D "README=${LOGGER_WINDOWS_BIN}/README.txt"
            -D "LICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
            -D "NOTICES=${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt"
            -P ${LOGGER_WINDOWS_DIR}/package.cmake
    BYPRODUCTS ${CMAKE_BINARY_DIR}/${zip_name}.zip
    COMMENT "Packing ${zip_name}.zip"
    VERBATIM)
  add_dependencies(windows_zip ${programs} Zenvar)
  # The zip's name, for scripts/windows.
  file(WRITE ${CMAKE_BINARY_DIR}/windows-zip-name.txt "${zip_name}.zip\n")
endfunction()
