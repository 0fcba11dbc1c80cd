# Install layout and the Debian packages, one per install component:
#   board     vantorel-panel: the tool, the toolbox, the daemon, their man pages, the units and
#             the daemon's groups, for the board
#   devtools  vantorel-panel-devtools: the simulated sub-CPU and the private-/dev harness, for
#             machines without the board
#   python    python3-vantorel-panel: the Python module, for the board's applications
# "cmake --install" without a component installs them all.

set(VANTOREL_PACKAGE_board vantorel-panel)
set(VANTOREL_PACKAGE_devtools vantorel-panel-devtools)
set(VANTOREL_PACKAGE_python python3-vantorel-panel)
set(_vantorel_debian ${PROJECT_SOURCE_DIR}/dist/debian)

# Debian wants man pages and changelogs compressed with "gzip -9n": without name and time
# stamp, the same bytes on every build.
find_program(VANTOREL_GZIP gzip REQUIRED)
function(vantorel_gzip target source output)
    get_filename_component(directory ${output} DIRECTORY)
    string(REGEX REPLACE "[.]gz$" "" uncompressed ${output})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${uncompressed}
        COMMAND ${VANTOREL_GZIP} -9nf ${uncompressed}
        DEPENDS ${source}
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Puts a man page dist/<page>.<section> into a package:
#   vantorel_install_man(<page> <section> board|devtools)
function(vantorel_install_man page section component)
    set(man ${PROJECT_BINARY_DIR}/man/${page}.${section}.gz)
    vantorel_gzip(${page}-man${section} ${PROJECT_SOURCE_DIR}/dist/${page}.${section} ${man})
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# Puts a program and its man page dist/<program>.<section> into a package; section 1 programs
# go to bin, section 8 ones (daemons) to sbin:
#   vantorel_install_program(<target> board|devtools [<section>])
function(vantorel_install_program target component)
    set(section 1)
    set(dir ${CMAKE_INSTALL_BINDIR})
    if(ARGC GREATER 2)
        set(section ${ARGV2})
    endif()
    if(section STREQUAL 8)
        set(dir ${CMAKE_INSTALL_SBINDIR})
    endif()
    vantorel_install_man(${target} ${section} ${component})
    install(TARGETS ${target} RUNTIME DESTINATION ${dir} COMPONENT ${component})
    # A stripping install (cpack, cmake --install --strip) also drops the sections that only
    # name the compiler, as Debian's dh_strip does.
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}")
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                --remove-section=.note \"${installed}/$<TARGET_FILE_NAME:${target}>\"
                COMMAND_ERROR_IS_FATAL ANY)
        endif()" COMPONENT ${component})
endfunction()

vantorel_install_program(vantorel-panel board)
vantorel_install_program(vantorel-panelctl board)
vantorel_install_program(vantorel-paneld board 8)
vantorel_install_man(vantorel-panel-protocol 7 board)
vantorel_install_man(vantorel-panel.toml 5 board)
vantorel_install_man(vantorel-panel.capture 5 board)
vantorel_install_program(vantorel-subcpu-sim devtools)
vantorel_install_program(vantorel-devns devtools)

# The Python module where Debian keeps the modules of every Python 3 version (its sources
# only; the package's postinst compiles them), and its example beside its documents.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/vantorel_panel
    DESTINATION lib/python3/dist-packages COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN __pycache__ EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/key_watcher.py
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VANTOREL_PACKAGE_python}/examples
    COMPONENT python)

# What Debian asks of every package: the licence in the machine-readable copyright format and
# the changelog (a native package's is changelog.gz), both in the package's doc directory.
set(_vantorel_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
vantorel_gzip(vantorel-changelog ${_vantorel_debian}/changelog ${_vantorel_changelog})
foreach(component board devtools python)
    install(FILES ${_vantorel_debian}/copyright ${_vantorel_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VANTOREL_PACKAGE_${component}}
        COMPONENT ${component})
endforeach()
# Lintian's overrides matter only in the package: a plain "cmake --install" leaves them out.
install(FILES ${_vantorel_debian}/vantorel-panel.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vantorel-panel
    COMPONENT board EXCLUDE_FROM_ALL)

# The power-off unit names the tool by its installed path, and Debian 12 keeps the units of
# packages in /lib/systemd/system, outside the /usr prefix; any other prefix keeps the unit
# below itself, where systemd also looks for /usr/local. The prefix is only known when
# installing (cmake --install --prefix, cpack), so the unit is written then. DESTDIR applies
# to both paths as usual.
string(CONFIGURE [[
    set(VANTOREL_BINDIR "@CMAKE_INSTALL_BINDIR@")
    if(NOT IS_ABSOLUTE "${VANTOREL_BINDIR}")
        set(VANTOREL_BINDIR "${CMAKE_INSTALL_PREFIX}/${VANTOREL_BINDIR}")
    endif()
    set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
        set(unitdir /lib/systemd/system)
    endif()
    set(VANTOREL_SBINDIR "@CMAKE_INSTALL_SBINDIR@")
    if(NOT IS_ABSOLUTE "${VANTOREL_SBINDIR}")
        set(VANTOREL_SBINDIR "${CMAKE_INSTALL_PREFIX}/${VANTOREL_SBINDIR}")
    endif()
    foreach(name vantorel-panel-poweroff vantorel-paneld)
        set(unit "@PROJECT_BINARY_DIR@/unit/${name}.service")
        configure_file("@PROJECT_SOURCE_DIR@/dist/${name}.service.in" "${unit}" @ONLY)
        file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${unit}")
    endforeach()
    # The daemon's socket names no program: as it is.
    file(INSTALL DESTINATION "${unitdir}" TYPE FILE
        FILES "@PROJECT_SOURCE_DIR@/dist/vantorel-paneld.socket")
]] _vantorel_install_unit @ONLY)
install(CODE "${_vantorel_install_unit}" COMPONENT board)
# The panel's description, a conffile (dist/debian/conffiles). Debian keeps it in /etc, outside
# the /usr prefix, as the units; any other prefix keeps it below itself.
string(CONFIGURE [[
    set(etcdir "${CMAKE_INSTALL_PREFIX}/etc/vantorel-panel")
    if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
        set(etcdir /etc/vantorel-panel)
    endif()
    file(INSTALL DESTINATION "${etcdir}" TYPE FILE FILES "@PROJECT_SOURCE_DIR@/dist/panel.toml")
]] _vantorel_install_description @ONLY)
install(CODE "${_vantorel_install_description}" COMPONENT board)
# The daemon's groups, made by systemd-sysusers (the package's postinst runs it).
install(FILES ${PROJECT_SOURCE_DIR}/dist/vantorel-panel.sysusers
    DESTINATION lib/sysusers.d RENAME vantorel-panel.conf COMPONENT board)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL board devtools python)
set(CPACK_PACKAGE_NAME vantorel-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own summary line. CPack would put one
# common summary in front of both, unless that is its own placeholder text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "Seed 5643715c maintainers <maintainers@users.noreply.c-seed-5643715c.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE vantorel-panel)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The DEB generator installs into its staging directory through DESTDIR, with this as the
# install prefix: the unit's absolute directory lands in the package too, not on the build
# machine.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME ${VANTOREL_PACKAGE_board})
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_BOARD_DESCRIPTION [[
front-panel switches and power-off request via the sub-CPU
vantorel-panel talks to the board's front-panel sub-CPU over /dev/ttymxc2. It
prints which front-panel switches are on, or waits until the sub-CPU asks for
the board to be powered off.
.
The vantorel-panel-poweroff service powers the board off on that request. It
is not enabled on installation.
.
vantorel-panelctl gives the whole link at the command line, for bringing a
board up and for field diagnosis: it shows every message of the sub-CPU as it
arrives, reads its switches, GPIO lines and analog channels, and sets its
LEDs, GPIO outputs, mute and valve.
.
vantorel-paneld owns the line and serves the panel to its clients on a local
socket, one JSON object a line; the groups vantorel-panel and
vantorel-panel-admin say who may read and who may change it. It also gives the
panel as the board's own devices: an input device with the switches and
encoders that /etc/vantorel-panel/panel.toml maps (and the power key, when
asked), and an ALSA sequencer client with a MIDI port per keyboard.]])
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA
    ${_vantorel_debian}/postinst ${_vantorel_debian}/prerm ${_vantorel_debian}/postrm
    ${_vantorel_debian}/conffiles)

set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_NAME ${VANTOREL_PACKAGE_devtools})
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_SUGGESTS vantorel-panel)
set(CPACK_DEBIAN_DEVTOOLS_DESCRIPTION [[
simulated front-panel sub-CPU for developing vantorel-panel
vantorel-subcpu-sim plays the board's front-panel sub-CPU on a
pseudo-terminal, for trying and testing vantorel-panel on a machine without
the board. vantorel-devns runs a command with a private /dev, where the
simulator's pseudo-terminal can stand at the device path the tool opens.]])

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${VANTOREL_PACKAGE_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Sources only, for every architecture and every Python 3 from Debian 12's on.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.11~)")
# The daemon it speaks to: on the board, or behind a socket forwarded from it.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS vantorel-panel)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION [[
Python module for the front-panel daemon vantorel-paneld
vantorel_panel is a client of vantorel-paneld in Python's standard library
alone: it reads the switches, GPIO lines and analog channels of the board's
front-panel sub-CPU, watches its messages as they come, waits for its
power-off request and changes the panel's outputs, with blocking calls or
under asyncio. It keeps to the daemon's rules as the board's own tools do. An
example, a key watcher, is in /usr/share/doc/python3-vantorel-panel/examples.]])
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${_vantorel_debian}/python3/postinst ${_vantorel_debian}/python3/prerm)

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
