# The product's layers, base <- serial <- subcpu <- panel <- app: each is built with an include
# directory of its own that shows only its own sources, and sees the layers below it through the
# libraries it links. Includes name the layer ("base/cLog.h"), so an include pointing up, such
# as "panel/cPanel.h" in the driver, finds no file and fails to build.

# The include directory of a layer: one symbolic link, named as the layer, in the build tree.
function(vantorel_layer_include_dir layer out)
    set(root ${PROJECT_BINARY_DIR}/layers/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
    set(${out} ${root} PARENT_SCOPE)
endfunction()

# The layer's sources, and whatever links the target, see the layer.
function(vantorel_layer target layer)
    vantorel_layer_include_dir(${layer} root)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${root})
    else()
        target_include_directories(${target} PUBLIC ${root})
    endif()
endfunction()
