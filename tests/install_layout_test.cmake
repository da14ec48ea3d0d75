# Installs the build in BUILD_DIR into PREFIX (emptied first) and checks
# what the application bundles and packagers rely on: kovad and
# VexlorMCPHelper in PREFIX/bin, and the installed kovad running the
# kova-tool that sits beside it.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<dir> -P install_layout_test.cmake
foreach(var BUILD_DIR PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

foreach(program kovad VexlorMCPHelper)
  if(NOT EXISTS "${PREFIX}/bin/${program}" OR IS_DIRECTORY "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "not installed: bin/${program}\ninstall said:\n${out}")
  endif()
endforeach()

file(WRITE "${PREFIX}/kova-tool" "#!/bin/sh\necho \"beside:$1\"\n")
file(COPY "${PREFIX}/kova-tool" DESTINATION "${PREFIX}/bin"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${PREFIX}/request" "{\"id\":\"1\",\"method\":\"cli.exec\",\"params\":{\"args\":[\"x\"]}}\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=VEXLOR_KOVA_TOOL_PATH
                        "${PREFIX}/bin/kovad"
                INPUT_FILE "${PREFIX}/request"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
set(want "{\"id\":\"1\",\"result\":{\"exitCode\":0,\"stdout\":\"beside:x\\n\"}}\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  message(FATAL_ERROR "installed kovad: exit ${rc}\nwant: ${want}got:  ${out}\nstderr: ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
