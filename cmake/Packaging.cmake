# Install layout and the Debian package: the tool, the simulator, the man page and the
# power-off unit. vantorel-devns, a harness for tests on a development machine, stays out.

# Debian wants man pages compressed with "gzip -9n": without name and time stamp, the same
# bytes on every build.
find_program(VANTOREL_GZIP gzip REQUIRED)
set(_vantorel_man ${PROJECT_BINARY_DIR}/man/vantorel-panel.1)
add_custom_command(OUTPUT ${_vantorel_man}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/dist/vantorel-panel.1 ${_vantorel_man}
    COMMAND ${VANTOREL_GZIP} -9nf ${_vantorel_man}
    DEPENDS ${PROJECT_SOURCE_DIR}/dist/vantorel-panel.1
    VERBATIM)
add_custom_target(vantorel-man ALL DEPENDS ${_vantorel_man}.gz)
install(FILES ${_vantorel_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian 12 keeps the units of packages in /lib/systemd/system, outside the /usr prefix, as
# /usr keeps its configuration in /etc; any other prefix keeps the unit below itself. The
# prefix is only known when installing (cmake --install --prefix, cpack), so the choice is
# made then.
string(CONFIGURE [[
    set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
        set(unitdir /lib/systemd/system)
    endif()
    file(INSTALL DESTINATION "${unitdir}" TYPE FILE
        FILES "@PROJECT_SOURCE_DIR@/dist/vantorel-panel-poweroff.service")
]] _vantorel_install_unit @ONLY)
install(CODE "${_vantorel_install_unit}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Seed 5643715c maintainers <maintainers@users.noreply.c-seed-5643715c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "front-panel switches and power-off request via the sub-CPU")
set(CPACK_PACKAGE_DESCRIPTION [[
vantorel-panel talks to the board's front-panel sub-CPU over /dev/ttymxc2. It
prints which front-panel switches are on, or waits until the sub-CPU asks for
the board to be powered off.
.
The vantorel-panel-poweroff service powers the board off on that request. It
is not enabled on installation.
.
vantorel-subcpu-sim plays the sub-CPU on a pseudo-terminal, for trying the tool
without the board.]])
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The DEB generator installs into its staging directory through DESTDIR, with this as the
# install prefix: the unit's absolute directory lands in the package too, not on the build
# machine.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The target's architecture, not the build machine's that CPack would ask dpkg for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
    message(WARNING "No Debian architecture known for processor '${CMAKE_SYSTEM_PROCESSOR}'; "
        "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE before packaging")
endif()

# dpkg-shlibdeps works for the cross build too: it takes the target's libraries and their
# symbols files from Debian's arm64 multiarch packages (libc6:arm64, libstdc++6:arm64),
# which the tests already need under qemu.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
