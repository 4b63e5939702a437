# check_layers.cmake: fails when a source of the library includes a header that its layer may
# not use. Run with -DROOT=<source tree>. Layers from the bottom up: a folder may include its
# own headers and those of the layers below it, never those of another folder of its own
# layer. The codecs stand alone, below the library's base, so that each builds and is fuzzed
# without the rest. Every include form counts:
# "dir/x.h", <dir/x.h>, and paths relative to the including file ("../stamp/job.h").
set(layers
    "flate jpeg crypt font"
    "inflate png"
    "orvik/base"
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

# The layer folder that a header path relative to ROOT lies in directly, or "".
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
        file(STRINGS "${src}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        get_filename_component(src_dir "${src}" DIRECTORY)
        foreach(line ${includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" header
                                 "${line}")
            # A path relative to the including file, or one that names no folder, is resolved
            # there first; any other against the tree's root, as the include path is set.
            set(resolved "")
            if(header MATCHES "^\\.\\.?/" OR NOT header MATCHES "/")
                get_filename_component(abs "${header}" ABSOLUTE BASE_DIR "${src_dir}")
                if(EXISTS "${abs}" OR header MATCHES "^\\.\\.?/")
                    file(RELATIVE_PATH resolved "${ROOT}" "${abs}")
                endif()
            endif()
            if(resolved STREQUAL "")
                set(resolved "${header}")
            endif()
            folder_of("${resolved}" target_folder)
            if(resolved STREQUAL "include/orvik.h")
                set(target_folder orvik) # the interface that the top layer implements
            endif()
            if(NOT target_folder OR target_folder STREQUAL folder)
                continue()
            endif()
            if(rank_${target_folder} GREATER_EQUAL rank_${folder})
                file(RELATIVE_PATH rel "${ROOT}" "${src}")
                if(rank_${target_folder} EQUAL rank_${folder})
                    list(APPEND faults "${rel} includes ${header}, a folder of its own layer")
                else()
                    list(APPEND faults "${rel} includes ${header}, a higher layer")
                endif()
            endif()
        endforeach()
    endforeach()
endforeach()
if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "layer check:\n  ${text}")
endif()
