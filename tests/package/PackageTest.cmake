# Run by ctest with -P: BUILD_DIR (the built project), CONSUMER_DIR, WORK_DIR, CXX, GENERATOR.
cmake_minimum_required(VERSION 3.21)

function(run)
  cmake_parse_arguments(R "" "WHAT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE Result OUTPUT_VARIABLE Out
                  ERROR_VARIABLE Out)
  if(NOT Result EQUAL 0)
    message(FATAL_ERROR "${R_WHAT} failed (${Result}):\n${Out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(Prefix ${WORK_DIR}/prefix)

run(WHAT "install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${Prefix})

# Only the public header is installed.
file(GLOB_RECURSE HeaderFiles RELATIVE ${Prefix}/include ${Prefix}/include/*)
if(NOT HeaderFiles STREQUAL "quorel/Quorel.h")
  message(FATAL_ERROR "installed headers: ${HeaderFiles}; expected quorel/Quorel.h alone")
endif()

# find_package(Quorel) and Quorel::quorel.
run(WHAT "configuring the CMake consumer"
    COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${Prefix})
run(WHAT "building the CMake consumer" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(WHAT "running the CMake consumer"
    COMMAND ${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/cmake.quorel)

# pkg-config quorel.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
file(GLOB_RECURSE PcFiles ${Prefix}/*/quorel.pc)
list(LENGTH PcFiles PcCount)
if(NOT PcCount EQUAL 1)
  message(FATAL_ERROR "expected one installed quorel.pc, found: ${PcFiles}")
endif()
get_filename_component(PcDir ${PcFiles} DIRECTORY)
get_filename_component(LibDir ${PcDir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${PcDir})
execute_process(COMMAND ${PKG_CONFIG} --static --cflags --libs quorel RESULT_VARIABLE Result
                OUTPUT_VARIABLE Flags ERROR_VARIABLE Flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT Result EQUAL 0)
  message(FATAL_ERROR "pkg-config quorel failed:\n${Flags}")
endif()
# The package must be relocatable: its paths follow the prefix it was installed in.
string(REGEX MATCH "-I([^ ]+)" IncludeFlag "${Flags}")
cmake_path(SET IncludeDir NORMALIZE "${CMAKE_MATCH_1}")
cmake_path(SET Expected NORMALIZE "${Prefix}/include/quorel")
if(NOT IncludeDir STREQUAL Expected)
  message(FATAL_ERROR "quorel.pc does not point into the prefix it was installed in (${Prefix}): "
                      "${Flags}")
endif()
separate_arguments(FlagList UNIX_COMMAND "${Flags}")
run(WHAT "building the pkg-config consumer"
    COMMAND ${CXX} -std=c++20 ${CONSUMER_DIR}/main.cpp ${FlagList} -o ${WORK_DIR}/pc-consumer)
run(WHAT "running the pkg-config consumer"
    COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LibDir}
            ${WORK_DIR}/pc-consumer ${WORK_DIR}/pkg-config.quorel)

file(REMOVE_RECURSE ${WORK_DIR})
