# Compiles one include at a time with only the include directories a layer's sources get, and
# checks which build: a layer's own headers and those of the layers below it do, the next
# layer's up does not. Run by CTest as
#   cmake -DCOMPILER=... -DLAYERS_DIR=... -DWORK_DIR=... -P LayerIncludes.cmake
# Each row: the layer whose sources include, the header, whether it builds.
set(rows
    "base base/cLog.h yes"
    "base serial/cSerialPort.h no"
    "serial serial/cSerialPort.h yes"
    "serial subcpu/cSubcpuDriver.h no"
    "subcpu subcpu/cSubcpuDriver.h yes"
    "subcpu panel/cPanel.h no"
    "panel panel/cPanel.h yes"
    "panel app/cString.h no"
    "app app/cString.h yes")
set(order base serial subcpu panel app)

file(MAKE_DIRECTORY ${WORK_DIR})
set(wrong 0)
foreach(row IN LISTS rows)
    separate_arguments(fields UNIX_COMMAND "${row}")
    list(GET fields 0 layer)
    list(GET fields 1 header)
    list(GET fields 2 expected)
    # The layer's own include directory and those of the layers below it.
    set(flags)
    foreach(seen IN LISTS order)
        list(APPEND flags -I${LAYERS_DIR}/${seen})
        if(seen STREQUAL layer)
            break()
        endif()
    endforeach()
    file(WRITE ${WORK_DIR}/probe.cpp "#include \"${header}\"\n")
    execute_process(
        COMMAND ${COMPILER} -std=c++17 -fsyntax-only ${flags} ${WORK_DIR}/probe.cpp
        RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
    if(status EQUAL 0)
        set(built yes)
    elseif(errors MATCHES "${header}: No such file or directory")
        set(built no)
    else()
        set(built "no, for another reason: ${errors}")
    endif()
    message(STATUS "${layer} includes ${header}: builds ${built}")
    if(NOT built STREQUAL expected)
        message(SEND_ERROR "${layer} including ${header} should build: ${expected}")
        math(EXPR wrong "${wrong} + 1")
    endif()
endforeach()
if(wrong GREATER 0)
    message(FATAL_ERROR "${wrong} includes built against the layering")
endif()
