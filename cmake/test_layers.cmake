# test_layers.cmake: plants includes that break the layering into a scratch tree and checks
# that check_layers.cmake refuses each one, and takes the allowed ones. Run with
# -DCHECK=<check_layers.cmake> -DWORK=<scratch folder>.
set(cases
    # file | its include line | expected: "ok" or a part of the message
    "orvik/pdf/lex.cpp|#include \"../stamp/job.h\"|orvik/pdf/lex.cpp includes ../stamp/job.h, a higher layer"
    "orvik/pdf/pages.cpp|#include <orvik/write/writer.h>|orvik/pdf/pages.cpp includes orvik/write/writer.h, a higher layer"
    "orvik/pdf/pages.cpp|  #  include \"orvik/stamp/job.h\"|includes orvik/stamp/job.h, a higher layer"
    "png/png.cpp|#include \"orvik/base/mem.h\"|png/png.cpp includes orvik/base/mem.h, a higher layer"
    "jpeg/jpeg.cpp|#include \"crypt/sha2.h\"|jpeg/jpeg.cpp includes crypt/sha2.h, a folder of its own layer"
    "inflate/inflate.cpp|#include <png/png.h>|inflate/inflate.cpp includes png/png.h, a folder of its own layer"
    "flate/flate.cpp|#include \"../png/png.h\"|flate/flate.cpp includes ../png/png.h, a higher layer"
    "png/png.cpp|#include \"flate/flate.h\"|ok"
    "orvik/stamp/page.cpp|#include \"../pdf/doc.h\"|ok"
    "orvik/stamp/page.cpp|#include <vector>|ok"
    "orvik/job.cpp|#include \"include/orvik.h\"|ok"
    "orvik/pdf/lex.cpp|#include \"lex.h\"|ok")
set(failed "")
foreach(c ${cases})
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 file)
    list(GET parts 1 line)
    list(GET parts 2 expect)
    file(REMOVE_RECURSE "${WORK}")
    foreach(dir orvik/base flate inflate png jpeg crypt font orvik/pdf orvik/stamp orvik/write)
        file(MAKE_DIRECTORY "${WORK}/${dir}")
    endforeach()
    file(WRITE "${WORK}/orvik/pdf/lex.h" "")
    file(WRITE "${WORK}/${file}" "// planted\n${line}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \n\t]+" " " err "${err}")
    if(expect STREQUAL "ok")
        if(NOT rc EQUAL 0)
            list(APPEND failed "${file}: '${line}' was refused: ${err}")
        endif()
    elseif(rc EQUAL 0)
        list(APPEND failed "${file}: '${line}' passed")
    else()
        string(FIND "${err}" "${expect}" at)
        if(at EQUAL -1)
            list(APPEND failed "${file}: '${line}' refused with another message: ${err}")
        endif()
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failed)
    list(JOIN failed "\n  " text)
    message(FATAL_ERROR "layer check test:\n  ${text}")
endif()
