# Compiler settings shared by every target of the project.

set(VANTOREL_SANITIZE "" CACHE STRING
    "Sanitizers to build with: empty, 'address,undefined' or 'thread'")

# Warnings are errors on our own code; system headers (GoogleTest, benchmark) come in
# through -isystem and are not affected. A newer compiler with new warnings can still build
# with "cmake --compile-no-warning-as-error".
if(NOT DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
    set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()
add_library(vantorel_warnings INTERFACE)
target_compile_options(vantorel_warnings INTERFACE
    -Wall -Wextra -Wpedantic
    -Wshadow -Wformat=2 -Wcast-qual -Wundef -Wmissing-declarations -Wold-style-cast
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>)

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(VANTOREL_SANITIZE)
    add_compile_options(-fsanitize=${VANTOREL_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${VANTOREL_SANITIZE})
    # GCC's flow analysis reports false uninitialised reads inside the standard library
    # once the sanitizers instrument it.
    target_compile_options(vantorel_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    if(VANTOREL_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=all)
    endif()
else()
    # The hardening that embedded distributions build with.
    add_compile_options(-fstack-protector-strong -fstack-clash-protection
        $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
        add_compile_options(-mbranch-protection=standard)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
        add_compile_options(-fcf-protection)
    endif()
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--as-needed)
