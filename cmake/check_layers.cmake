# check_layers.cmake: fails when a source of the library includes a header of a higher layer.
# Run with -DROOT=<source tree>. Layers from the bottom up; a folder may include its own
# layer's headers and those of the layers below it.
set(layers
    "orvik/base flate inflate png jpeg crypt font"
    "orvik/pdf"
    "orvik/stamp"
    "orvik/write"
    "orvik")
set(rank 0)
set(folders)
foreach(layer ${layers})
    string(REPLACE " " ";" members "${layer}")
    foreach(folder ${members})
        list(APPEND folders ${folder})
        set(rank_${folder} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
endforeach()

# The folder of a path relative to ROOT: the longest known folder it lies in directly.
function(folder_of path out)
    get_filename_component(dir "${path}" DIRECTORY)
    if(DEFINED rank_${dir})
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

set(faults)
foreach(folder ${folders})
    file(GLOB sources "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h")
    foreach(src ${sources})
        file(STRINGS "${src}" includes REGEX "^#include \"")
        foreach(line ${includes})
            string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
            if(header STREQUAL "include/orvik.h")
                set(target_folder orvik)
            else()
                folder_of("${header}" target_folder)
            endif()
            if(target_folder AND rank_${target_folder} GREATER rank_${folder})
                file(RELATIVE_PATH rel "${ROOT}" "${src}")
                list(APPEND faults "${rel} includes ${header}, a higher layer")
            endif()
        endforeach()
    endforeach()
endforeach()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "layer check:\n  ${text}")
endif()
