# What the .deb adds to the install tree, so that Debian's lintian finds
# nothing to report (tests/package runs it):
#   - the Debian metadata: maintainer, a synopsis that does not repeat the
#     package name, the revision of packaging/deb/changelog (0.1.0-1);
#   - /usr/share/doc/kelto/copyright (machine-readable, the MIT licence of
#     LICENSE) and changelog.Debian.gz;
#   - manual pages compressed (gzip -9n: no name, no time stamp, so the same
#     build makes the same bytes);
#   - with kelto_web, the kelto-web.service unit in /usr/lib/systemd/system
#     and its options file /etc/default/kelto-web, a conffile. The
#     maintainer scripts tell systemd about the unit; the service is
#     installed, not enabled;
#   - a lintian override for the one tag that does not apply.
# The files are added by deb_stage.cmake (a CPack pre-build script) to the
# .deb's staging tree only: the tarball and `cmake --install` keep plain
# manual pages and nothing outside the prefix.
set(kelto_deb_dir ${PROJECT_SOURCE_DIR}/packaging/deb)

# The package's revision is the changelog's newest entry, whose upstream
# version must be the project's.
file(STRINGS ${kelto_deb_dir}/changelog kelto_changelog_head LIMIT_COUNT 1)
if(NOT kelto_changelog_head MATCHES "^kelto \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the newest entry is not of version "
                      "${PROJECT_VERSION}-N: ${kelto_changelog_head}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelto developers <developers@kelto.dev>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelto_lumabar and kelto_torvexc configure, query and re-flash Lumabar lighting
controllers and TorvexC motor controllers on an FRC robot's CAN bus, on a
Linux CAN interface (SocketCAN) or on a simulated bus (kelto_sim).
kelto_hexcheck checks a firmware image, kelto_watch reports devices that
drop off the bus, and kelto_web serves a configuration page that runs the
tools (the kelto-web service, not enabled by default).
The stand-ins of the controller's CAN and driver libraries are kept in
/usr/lib/kelto, for these programs only.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_KELTO_DEB_DIR ${kelto_deb_dir})
set(CPACK_KELTO_DEB_WEB ${KELTO_WEB_BUILT})
if(KELTO_WEB_BUILT)
  # Everything dpkg must not overwrite on an upgrade once edited.
  file(WRITE ${CMAKE_BINARY_DIR}/deb-control/conffiles "/etc/default/kelto-web\n")
  # Maintainer scripts of our own (the service's state for systemd): they
  # also stand in for the ldconfig calls CPack would add for any library
  # below /usr/lib, which a private directory does not need.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb-control/conffiles
      ${kelto_deb_dir}/postinst ${kelto_deb_dir}/postrm)
endif()
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_stage.cmake)
