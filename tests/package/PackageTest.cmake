# Run by ctest with -P: SOURCE_DIR, BUILD_DIR (the built project), BUILT_SHARED, CONSUMER_DIR,
# WORK_DIR, CXX, GENERATOR.
cmake_minimum_required(VERSION 3.21)

function(run)
  cmake_parse_arguments(R "" "WHAT;OUTPUT" "COMMAND" ${ARGN})
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE Result OUTPUT_VARIABLE Out
                  ERROR_VARIABLE Out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT Result EQUAL 0)
    message(FATAL_ERROR "${R_WHAT} failed (${Result}):\n${Out}")
  endif()
  if(R_OUTPUT)
    set(${R_OUTPUT} "${Out}" PARENT_SCOPE)
  endif()
endfunction()

# Builds and runs the consumers against the install under Prefix, the two ways the README gives:
# find_package(Quorel) with CMAKE_PREFIX_PATH, and
#   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs quorel) -o main
# with PKG_CONFIG_PATH. Kind is "static" or "shared": the library that must be there.
function(check_install Name Prefix Kind)
  set(Work ${WORK_DIR}/${Name})
  file(GLOB_RECURSE HeaderFiles RELATIVE ${Prefix}/include ${Prefix}/include/*)
  if(NOT HeaderFiles STREQUAL "quorel/Quorel.h")
    message(FATAL_ERROR "${Name}: installed headers: ${HeaderFiles}; expected quorel/Quorel.h alone")
  endif()
  if(Kind STREQUAL "static")
    file(GLOB_RECURSE Libraries ${Prefix}/*libquorel.a)
  else()
    file(GLOB_RECURSE Libraries ${Prefix}/*libquorel.so)
  endif()
  if(NOT Libraries)
    message(FATAL_ERROR "${Name}: no ${Kind} libquorel under ${Prefix}")
  endif()

  run(WHAT "${Name}: configuring the CMake consumer"
      COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${Work}/cmake-build -G ${GENERATOR}
              -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${Prefix})
  run(WHAT "${Name}: building the CMake consumer" COMMAND ${CMAKE_COMMAND} --build ${Work}/cmake-build)
  run(WHAT "${Name}: running the CMake consumer"
      COMMAND ${Work}/cmake-build/consumer ${Work}/cmake.quorel)
  run(WHAT "${Name}: running the consumer of <Quorel.h>" COMMAND ${Work}/cmake-build/legacy)

  file(GLOB_RECURSE PcFiles ${Prefix}/*/quorel.pc)
  list(LENGTH PcFiles PcCount)
  if(NOT PcCount EQUAL 1)
    message(FATAL_ERROR "${Name}: expected one installed quorel.pc, found: ${PcFiles}")
  endif()
  get_filename_component(PcDir ${PcFiles} DIRECTORY)
  get_filename_component(LibDir ${PcDir} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${PcDir})
  # Plain --cflags --libs, as the README says: a static library must link without --static.
  run(WHAT "${Name}: pkg-config --cflags --libs quorel" OUTPUT Flags
      COMMAND ${PKG_CONFIG} --cflags --libs quorel)
  # The package is relocatable: its paths follow the prefix it was installed in.
  string(REGEX MATCH "-I([^ ]+)" IncludeFlag "${Flags}")
  cmake_path(SET IncludeDir NORMALIZE "${CMAKE_MATCH_1}")
  cmake_path(SET Expected NORMALIZE "${Prefix}/include")
  if(NOT IncludeDir STREQUAL Expected)
    message(FATAL_ERROR "${Name}: quorel.pc does not point into the prefix it was installed in "
                        "(${Prefix}): ${Flags}")
  endif()
  separate_arguments(FlagList UNIX_COMMAND "${Flags}")
  run(WHAT "${Name}: building the pkg-config consumer (flags: ${Flags})"
      COMMAND ${CXX} -std=c++20 ${CONSUMER_DIR}/main.cpp ${FlagList} -o ${Work}/pc-consumer)
  run(WHAT "${Name}: building the pkg-config consumer of <Quorel.h>"
      COMMAND ${CXX} -std=c++20 ${CONSUMER_DIR}/legacy.cpp ${FlagList} -o ${Work}/pc-legacy)
  run(WHAT "${Name}: running the pkg-config consumer"
      COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${LibDir}
              ${Work}/pc-consumer ${Work}/pkg-config.quorel)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
cmake_host_system_information(RESULT Cores QUERY NUMBER_OF_LOGICAL_CORES)
if(Cores GREATER 6)
  set(Cores 6)
endif()

# The library as built here.
if(BUILT_SHARED)
  set(BuiltKind shared)
  set(OtherKind static)
  set(OtherShared OFF)
else()
  set(BuiltKind static)
  set(OtherKind shared)
  set(OtherShared ON)
endif()
run(WHAT "install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix-${BuiltKind})
check_install(${BuiltKind} ${WORK_DIR}/prefix-${BuiltKind} ${BuiltKind})

# The other kind: the library alone, built afresh.
run(WHAT "configuring the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build-${OtherKind} -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=${OtherShared}
            -DQUOREL_BUILD_TESTS=OFF -DQUOREL_BUILD_APP=OFF -DQUOREL_BUILD_TOOLS=OFF)
run(WHAT "building the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build-${OtherKind} -j ${Cores})
run(WHAT "installing the ${OtherKind} library"
    COMMAND ${CMAKE_COMMAND} --install ${WORK_DIR}/build-${OtherKind} --prefix ${WORK_DIR}/prefix-${OtherKind})
check_install(${OtherKind} ${WORK_DIR}/prefix-${OtherKind} ${OtherKind})

# The Debian package, installed by dpkg into an empty root of its own: the package's files land
# where a real install puts them, and dpkg's database records it, without touching this system.
run(WHAT "scripts/package" OUTPUT PackageOut
    COMMAND ${CMAKE_COMMAND} -E env JOBS=${Cores} ${SOURCE_DIR}/scripts/package ${WORK_DIR}/build-deb)
file(GLOB Debs ${WORK_DIR}/build-deb/quorel_*.deb)
list(LENGTH Debs DebCount)
if(NOT DebCount EQUAL 1)
  message(FATAL_ERROR "scripts/package made no single package: ${Debs}\n${PackageOut}")
endif()
set(Root ${WORK_DIR}/root)
execute_process(COMMAND id -u OUTPUT_VARIABLE Uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(Uid STREQUAL "0")
  file(MAKE_DIRECTORY ${Root}/var/lib/dpkg/updates ${Root}/var/lib/dpkg/info
                      ${Root}/var/lib/dpkg/triggers)
  file(TOUCH ${Root}/var/lib/dpkg/status)
  # The empty root holds none of the package's dependencies; they are this system's.
  run(WHAT "dpkg --root -i" COMMAND dpkg --root=${Root} --force-depends
                                    --force-script-chrootless -i ${Debs})
  run(WHAT "dpkg --root -s" OUTPUT Status COMMAND dpkg --root=${Root} -s quorel)
  if(NOT Status MATCHES "Status: install ok installed")
    message(FATAL_ERROR "the package is not installed in ${Root}:\n${Status}")
  endif()
  # apt takes the file and finds its dependencies here; simulated, so nothing changes.
  run(WHAT "apt-get install --simulate" OUTPUT AptOut
      COMMAND apt-get -o DPkg::Lock::Timeout=600 install --simulate ${Debs})
  if(NOT AptOut MATCHES "Inst quorel ")
    message(FATAL_ERROR "apt would not install the package:\n${AptOut}")
  endif()
else()
  message(STATUS "not root: unpacking the package with dpkg -x instead of installing it")
  run(WHAT "dpkg -x" COMMAND dpkg -x ${Debs} ${Root})
endif()
check_install(deb ${Root}/usr static)
run(WHAT "the packaged tool" OUTPUT Version COMMAND ${Root}/usr/bin/quorel --version)
if(NOT Version MATCHES "^quorel [0-9]")
  message(FATAL_ERROR "the packaged tool says: ${Version}")
endif()
# man finds the manual page where the package put it, as man quorel does after an install.
run(WHAT "man quorel" OUTPUT Manual
    COMMAND ${CMAKE_COMMAND} -E env MANPATH=${Root}/usr/share/man MANWIDTH=100 man -P cat quorel)
if(NOT Manual MATCHES "export-ini FILE")
  message(FATAL_ERROR "man quorel shows:\n${Manual}")
endif()
if(NOT EXISTS ${Root}/usr/share/bash-completion/completions/quorel)
  message(FATAL_ERROR "the package holds no bash completion")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
