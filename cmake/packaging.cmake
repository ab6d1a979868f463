# Binary packages: `cpack` in the build directory (or `cmake --build <dir>
# --target package`) makes a .tar.gz everywhere and, on Debian and its
# derivatives, a .deb whose Depends line dpkg-shlibdeps computes from the
# libraries the binary actually links.

set(DRAG_MONITOR_PACKAGE_CONTACT
  "drag-monitor maintainers <maintainers@users.noreply.c-seed-cf50d314.example>"
  CACHE STRING "Maintainer named in the binary packages")

set(CPACK_PACKAGE_NAME drag-monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DRAG_MONITOR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VENDOR "drag-monitor maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Background helper that reports system-wide drag-and-drop as JSON lines")
set(CPACK_PACKAGE_DESCRIPTION
  "drag-monitor watches the primary mouse button and the desktop's drag\n\
selection and writes one compact JSON object per line on standard output:\n\
ready, drag-start (with the offered data types and the number of dragged\n\
folders), drag-end, and a heartbeat tick every two seconds. A desktop app\n\
starts it as a child process and reads its output.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_GENERATOR TGZ)

# Debian family: read from os-release, which every current distribution has.
set(debianFamily FALSE)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release osReleaseIds REGEX "^ID(_LIKE)?=")
  foreach(line IN LISTS osReleaseIds)
    if(line MATCHES "debian|ubuntu")
      set(debianFamily TRUE)
    endif()
  endforeach()
endif()

if(debianFamily AND NOT APPLE)
  find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
  if(DPKG_SHLIBDEPS_EXECUTABLE)
    list(APPEND CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRAG_MONITOR_PACKAGE_CONTACT}")
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

    # Debian wants a copyright file and a changelog in /usr/share/doc of the
    # package. They are a component of their own that a plain install leaves
    # out and that only the .deb takes in, next to everything else.
    set(debianDocs ${CMAKE_CURRENT_BINARY_DIR}/debian)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debianDocs}/changelog @ONLY)
    # The copyright file in Debian's machine-readable format, its licence
    # text taken from LICENSE: lines indented by one space, blank ones ".".
    file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licenceLines)
    list(FIND licenceLines "" firstBlank)
    list(SUBLIST licenceLines ${firstBlank} -1 licenceLines)
    set(DEBIAN_LICENSE_TEXT "")
    foreach(line IN LISTS licenceLines)
      if(line MATCHES "^Copyright ")
        continue()
      elseif(line STREQUAL "")
        string(APPEND DEBIAN_LICENSE_TEXT " .\n")
      else()
        string(APPEND DEBIAN_LICENSE_TEXT " ${line}\n")
      endif()
    endforeach()
    string(REGEX REPLACE "^( \\.\n)+" "" DEBIAN_LICENSE_TEXT "${DEBIAN_LICENSE_TEXT}")
    string(REGEX REPLACE "\n$" "" DEBIAN_LICENSE_TEXT "${DEBIAN_LICENSE_TEXT}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${debianDocs}/copyright @ONLY)
    add_custom_command(OUTPUT ${debianDocs}/changelog.gz
      COMMAND gzip -9nkf changelog
      DEPENDS ${debianDocs}/changelog
      WORKING_DIRECTORY ${debianDocs} VERBATIM)
    add_custom_target(debian-changelog ALL DEPENDS ${debianDocs}/changelog.gz)
    install(FILES ${debianDocs}/copyright ${debianDocs}/changelog.gz
      DESTINATION share/doc/drag-monitor COMPONENT debian EXCLUDE_FROM_ALL)
    file(WRITE ${debianDocs}/cpack-options.cmake
      "if(CPACK_GENERATOR STREQUAL \"DEB\")\n"
      "  set(CPACK_INSTALL_CMAKE_PROJECTS\n"
      "    \"${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/;${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/\")\n"
      "endif()\n")
    set(CPACK_PROJECT_CONFIG_FILE ${debianDocs}/cpack-options.cmake)
  else()
    message(STATUS "dpkg-shlibdeps not found (package dpkg-dev): cpack makes the .tar.gz only")
  endif()
endif()

include(CPack)
